// The downward walk behind listFiles, as plain blocking C++ (no Node-API).
//
// The walk lists the regular files and the symbolic links (except links to directories) below a
// root directory, honouring ignore rules as git does, and never lists an entry named ".git" nor
// anything below one. Directories are opened relative to their parent's descriptor and read with
// getdents64; each entry's name is only joined to its directory's path for the result and the
// ignore rules. Links are never followed into directories. A directory that cannot be opened or
// read is reported with its errno and skipped; one whose device and inode equal those of a
// directory above it on its path (a loop through bind mounts) is reported with ELOOP and skipped.
//
// Any number of threads may run lanes of one walk at once: each takes directories from a shared
// stack and pushes the subdirectories it finds. Ignore rules of the ignore files read on the way
// rank, highest first: the caller's patterns, the ".gitignore" of the entry's own directory, those
// of the directories above it up to the top of the work tree, the top's ".git/info/exclude", then
// the caller's ignore files (the last one given ranking highest among them). The top is the root
// unless the caller names a work tree that the root lies in; the root's own path from the top
// then takes part in matching, and a root that those rules ignore lists nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "project/ignore.h"

namespace quillfen {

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
};

// A directory that was skipped: its path relative to the root (an ignore file: its path as given)
// and the errno of the failed call.
struct TreeWalkError {
  std::string path;
  int error = 0;
};

struct TreeWalkResult {
  // The listed paths relative to the root, sorted bytewise, each followed by one NUL.
  std::string encoded;
  size_t count = 0;
  std::vector<TreeWalkError> errors;  // sorted by path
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

  // Takes directories until the walk is complete or `*stop` becomes nonzero (null: never).
  // Returns false when it stopped early.
  bool runLane(const std::atomic<int32_t>* stop);

  // Once every lane has returned: the sorted result. Called once.
  TreeWalkResult finish();

  // The cap on lanes worth running for one walk.
  static constexpr int32_t kMaxLanes = 8;

 private:
  struct Directory;
  struct IgnoreScope;
  struct Lane;

  void walkDirectory(Directory* directory, Lane* lane);
  bool readEntries(Directory* directory, Lane* lane, bool* hasIgnoreFile);
  void visitEntries(Directory* directory, const IgnoreScope* scope, Lane* lane);
  void visitEntry(Directory* directory, const IgnoreScope* scope, const char* name,
                  unsigned char type, Lane* lane);
  void enterDirectory(Directory* parent, const IgnoreScope* scope, const char* name, Lane* lane);
  const IgnoreScope* readDirectoryIgnoreFile(Directory* directory, const IgnoreScope* inherited);
  void readWholeTreeIgnoreFiles();
  bool readIgnoreFilesAboveRoot(const IgnoreScope** scope);
  std::string relativeToRoot(const std::string& path) const;
  // `path` and `nameOffset` count from the top.
  bool isIgnored(const IgnoreScope* scope, const std::string& path, size_t nameOffset,
                 bool isDirectory) const;
  // The verdict of the ignore files alone (the caller's patterns left out).
  IgnoreVerdict fileVerdict(const IgnoreScope* scope, const std::string& path, size_t nameOffset,
                            bool isDirectory) const;
  // Moves the directories a lane found onto the stack; the caller holds mutex_.
  void queue(std::vector<std::unique_ptr<Directory>>* found);
  void addError(std::string path, int error);

  const std::string root_;
  const TreeWalkOptions options_;
  int rootFd_ = -1;
  // The root's path from the top with a trailing "/" (empty when the root is the top): the start
  // of every path the walk builds, cut off again in its results.
  std::string prefix_;

  IgnoreList patterns_;                // the caller's, above everything
  std::vector<IgnoreList> treeLists_;  // below every .gitignore; highest first

  // Directories found but not yet read that hold an open descriptor.
  std::atomic<size_t> waitingDescriptors_{0};

  std::mutex mutex_;  // guards everything below
  std::condition_variable workArrived_;
  std::vector<Directory*> stack_;
  size_t unfinished_ = 0;     // directories queued or being read
  size_t sleepingLanes_ = 0;  // lanes waiting for work
  // Every directory and ignore scope of the walk, alive until the walk ends: a directory's
  // children point at it for the loop check, and scopes are shared by whole subtrees.
  std::vector<std::unique_ptr<Directory>> directories_;
  std::vector<std::unique_ptr<IgnoreScope>> scopes_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<TreeWalkError> errors_;
};

}  // namespace quillfen
