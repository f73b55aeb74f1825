// The downward walk behind listFiles, as plain blocking C++ (no Node-API).
//
// The walk lists the regular files and the symbolic links (links to directories too, as entries
// of their own) below a root directory, honouring ignore rules as git does, and never lists an
// entry named ".git" nor anything below one. Directories are opened relative to their parent's
// descriptor and read with getdents64; each entry's name is only joined to its directory's path for
// the result and the ignore rules. Links are never followed into directories. An entry whose type
// the directory does not give is examined with fstatat; one that cannot be examined is reported
// with its errno. A directory that cannot be opened or read is reported with its errno and skipped;
// one whose device and inode equal those of a directory above it on its path (a loop through bind
// mounts) is reported with ELOOP and skipped. An ignore file that exists but cannot be read is
// reported with its errno and counts as empty: what it might have ignored is listed.
//
// Any number of threads may run lanes of one walk at once: each takes directories from a shared
// stack and pushes the subdirectories it finds, sorting each directory's entries as it reads
// them; once every directory is read, the lanes write the sorted result together. Ignore rules of
// the ignore files read on the way rank, highest first: the caller's patterns, the ".gitignore" of
// the entry's own directory, those of the directories above it up to the top of the work tree, the
// top's ".git/info/exclude", then the caller's ignore files (the last one given ranking highest
// among them). The top is the root unless the caller names a work tree that the root lies in; the
// root's own path from the top then takes part in matching, and a root that those rules ignore
// lists nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileutil/malloc_block.h"
#include "project/ignore.h"

namespace quillfen {

// The rules of one directory's ".gitignore" for its whole subtree, chained to those of the
// directories above. Shared by the directories of a walk, and by a caller that keeps asking about a
// directory's entries after the walk (TreeRules::ignores).
struct IgnoreScope {
  IgnoreList list;
  size_t baseLength = 0;  // length of the directory's path from the top, "/" included
  std::shared_ptr<const IgnoreScope> parent;
};
using IgnoreScopeRef = std::shared_ptr<const IgnoreScope>;

// What a walk does with one directory entry before any ignore rule is asked.
enum class WalkEntryKind : uint8_t { kSkip, kList, kEnter };

// The rules that decide what a walk lists, read once by TreeWalk::start and then immutable: a walk
// of a subtree (TreeWalk::startBelow) and a caller asking about single entries reuse them.
class TreeRules {
 public:
  // Whether the entry at `path` (counted from the top, see prefix()) is ignored, given the scope of
  // its directory's rules; `nameOffset` is where its last name starts.
  bool ignores(const IgnoreScope* scope, const std::string& path, size_t nameOffset,
               bool isDirectory) const;
  // Whether the walk enters the subdirectories of a directory `depth` levels below the root.
  bool entersBelow(int32_t depth) const { return maxDepth_ < 0 || depth < maxDepth_; }
  // The root's path from the top with a trailing "/" (empty when the root is the top): the start
  // of every path the rules match.
  const std::string& prefix() const { return prefix_; }
  // The rules of the ignore files above the root (null when none apply), and whether they ignore
  // the root itself (the walk then lists nothing).
  const IgnoreScopeRef& rootScope() const { return rootScope_; }
  bool ignoresRoot() const { return ignoresRoot_; }

 private:
  friend class TreeWalk;
  // The verdict of the ignore files alone (the caller's patterns left out).
  IgnoreVerdict fileVerdict(const IgnoreScope* scope, const std::string& path, size_t nameOffset,
                            bool isDirectory) const;

  std::string prefix_;
  int32_t maxDepth_ = -1;
  IgnoreList patterns_;                // the caller's, above everything
  std::vector<IgnoreList> treeLists_;  // below every .gitignore; highest first
  IgnoreScopeRef rootScope_;
  bool ignoresRoot_ = false;
};

// Told of every directory a walk reads, on the lane that reads it, just before its entries are
// read: a watch placed there then sees every change that the read does not.
class TreeWalkObserver {
 public:
  // `path` is relative to the root ("" for the root, else ending in "/"), `fd` the open directory.
  // The result is kept as the directory's tag in TreeWalkResult::directories.
  virtual int enteringDirectory(const std::string& path, int fd) = 0;

 protected:
  ~TreeWalkObserver() = default;
};

struct TreeWalkOptions {
  // Read ".gitignore" in every directory and the root's ".git/info/exclude".
  bool useIgnoreFiles = true;
  // Pattern lines that rank above every ignore file, matched relative to the root.
  std::vector<std::string> patterns;
  // Paths of further ignore files (absolute, or relative to the current directory), matched
  // relative to the top. One that does not exist is skipped; one that cannot be read is reported.
  std::vector<std::string> ignoreFiles;
  // The top of the work tree that holds the root, and the root's path below it ("a/b"); both
  // empty when the root is the top.
  std::string top;
  std::string rootBelowTop;
  // Directory levels below the root that are entered; negative means no limit, 0 lists the root's
  // own files only.
  int32_t maxDepth = -1;
  // Also list every directory entered below the root, as its path with a trailing "/".
  bool listDirectories = false;
  // When set, told of every directory read, which TreeWalkResult::directories then lists.
  TreeWalkObserver* observer = nullptr;
};

// Where TreeWalk::startBelow begins: a directory below the root that an earlier walk with the same
// rules entered, and what that walk knew of the directories above it.
struct TreeWalkStart {
  std::string path;  // relative to the root, ending in "/"
  int32_t depth = 0;
  IgnoreScopeRef scope;  // the rules of the directories above it
  // Device and inode of each directory from the root down to its parent, for the loop check.
  std::vector<std::pair<dev_t, ino_t>> ancestors;
};

// A directory that the walk read, when the options name an observer.
struct WalkedDirectory {
  std::string path;  // relative to the root: empty for the root, else ending in "/"
  int32_t depth = 0;
  dev_t device = 0;
  ino_t inode = 0;
  IgnoreScopeRef scope;  // the rules for its entries, its own ".gitignore" among them
  int tag = 0;           // the observer's result
};

// A directory that was skipped, an entry that could not be examined or an ignore file that could
// not be read: its path relative to the root (an ignore file outside the tree, the caller's among
// them: its path as read) and the errno of the failed call.
struct TreeWalkError {
  std::string path;
  int error = 0;
};

struct TreeWalkResult {
  // The listed paths relative to the root, sorted bytewise, each followed by one NUL: the
  // `encodedSize` bytes of `encoded` (null when none).
  MallocBlock encoded;
  size_t encodedSize = 0;
  size_t count = 0;
  std::vector<TreeWalkError> errors;         // sorted by path
  std::vector<WalkedDirectory> directories;  // with an observer only, in no particular order

  std::string_view paths() const {
    return std::string_view(reinterpret_cast<const char*>(encoded.get()), encodedSize);
  }
};

class TreeWalk {
 public:
  TreeWalk(std::string root, TreeWalkOptions options);
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Opens the root and reads the ignore files that apply to the whole tree. Returns 0, or the
  // errno of opening the root (the walk then lists nothing).
  int start();

  // Instead of start(): a walk of the directory `below.path` and what lies below it only, with the
  // rules of an earlier walk of the same root and options, listing paths relative to the root as
  // that walk did. Returns 0, or the errno of opening the root or the directory (which is then
  // also reported in the result's errors, ELOOP for a directory that is one of its ancestors).
  int startBelow(std::shared_ptr<const TreeRules> rules, const TreeWalkStart& below);

  // The rules, once start() or startBelow() has returned.
  const std::shared_ptr<const TreeRules>& rules() const { return rules_; }

  // What the walk does with the entry `name` of the directory open as `directoryFd` (`name` may
  // also be a path below it), whose getdents64 type is `type` (DT_UNKNOWN: looked up). A caller
  // that follows single changes asks this, then TreeRules::ignores, as the walk does.
  static WalkEntryKind entryKind(int directoryFd, const char* name, unsigned char type);

  // Takes directories until the walk is complete, then pieces of the result until it is written,
  // or until `*stop` becomes nonzero (null: never). Returns false when it stopped early.
  bool runLane(const std::atomic<int32_t>* stop);

  // Once every lane has returned: the sorted result. Called once.
  TreeWalkResult finish();

  // The cap on lanes worth running for one walk.
  static constexpr int32_t kMaxLanes = 8;

 private:
  struct Directory;
  struct Lane;
  struct Piece;

  // Takes items until none is left and none is pending: `run(item)` without the lock, then
  // `done()` with it. The caller holds `*lock` (on mutex_).
  template <typename Item, typename Run, typename Done>
  bool takeUntilDone(std::unique_lock<std::mutex>* lock, std::vector<Item>* items, size_t* pending,
                     const std::atomic<int32_t>* stop, Run run, Done done);

  void walkDirectory(Directory* directory, Lane* lane);
  void readDirectory(Directory* directory, Lane* lane);
  // Counts the directory done, and each one above it that this leaves with nothing unfinished.
  void completeDirectory(Directory* directory);
  // Opens a directory found below the first one and checks it for a loop; false (reported) when
  // it cannot be walked.
  bool openDirectory(Directory* directory, Lane* lane);
  // Takes the open directory's device and inode; returns 0, the errno of fstat, or ELOOP when
  // it is one of the directories above it.
  int identifyDirectory(Directory* directory);
  bool readEntries(Directory* directory, Lane* lane, bool* hasIgnoreFile);
  void visitEntries(Directory* directory, Lane* lane);
  // What becomes of an entry of `directory`, its ignore rules asked; leaves its path in the lane.
  WalkEntryKind useOfEntry(Directory* directory, const char* name, unsigned char type, Lane* lane);
  void enterDirectory(Directory* parent, const char* name, size_t nameLength, Lane* lane);
  // Once every directory is read, under mutex_: makes the result and cuts its writing into
  // pieces, having written the top directories' own listings.
  void splitListing();
  // Writes the directory's own listing at `offset` in the result, leaving out the place of each
  // subdirectory's, which it adds to `found`.
  void writeDirectory(const Directory& directory, size_t offset, std::vector<Piece>* found);
  void writeSubtree(Piece piece, std::vector<Piece>* pieces);
  // Reads the ignore file at `path` (relative to `directoryFd`) into `*text`; false when there is
  // none to use. One that is missing (ENOENT, ENOTDIR), or a symbolic link where `flags` hold
  // O_NOFOLLOW, is no ignore file; one that fails otherwise (EIO, EMFILE, EISDIR, ...) is reported
  // as `reportedPath` and counts as empty, so that nothing it might ignore goes unlisted.
  bool readIgnoreFile(int directoryFd, const std::string& path, int flags, std::string reportedPath,
                      std::string* text);
  IgnoreScopeRef readDirectoryIgnoreFile(Directory* directory, const IgnoreScopeRef& inherited);
  void readWholeTreeIgnoreFiles(TreeRules* rules);
  bool readIgnoreFilesAboveRoot(TreeRules* rules, IgnoreScopeRef* scope);
  int openRoot();
  void queueFirst(std::unique_ptr<Directory> first);
  std::string relativeToRoot(const std::string& path) const;
  // Moves the directories a lane found onto the stack; the caller holds mutex_.
  void queue(std::vector<std::unique_ptr<Directory>>* found);
  void addError(std::string path, int error);

  const std::string root_;
  const TreeWalkOptions options_;
  int rootFd_ = -1;
  // The rules; their prefix() starts every path the walk builds, cut off again in its results.
  std::shared_ptr<const TreeRules> rules_;
  std::string prefix_;

  // Directories read whose descriptor is kept open for their subdirectories.
  std::atomic<size_t> keptDescriptors_{0};

  std::mutex mutex_;  // guards everything below
  std::condition_variable workArrived_;
  std::vector<Directory*> stack_;
  size_t unfinished_ = 0;     // directories queued or being read
  size_t sleepingLanes_ = 0;  // lanes waiting for work
  // Every directory of the walk, alive until the walk ends: a directory's children point at it
  // for the loop check.
  std::vector<std::unique_ptr<Directory>> directories_;
  Directory* first_ = nullptr;  // the directory the walk starts from, once queued
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<TreeWalkError> errors_;
  // The result, once every directory is read: written by the lanes, a piece each at a time.
  bool assembling_ = false;
  MallocBlock listing_;
  size_t listingSize_ = 0;
  std::vector<Piece> pieces_;
  size_t unwrittenPieces_ = 0;
};

}  // namespace quillfen
