#include "hash/tree_encoding.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace quillfen {

namespace {

// One entry of a directory being built: its name (in the list's bytes) and either a leaf or a
// finished subdirectory's digest.
struct DirectoryEntry {
  std::string_view name;
  const TreeLeaf* leaf;  // null for a subdirectory
  uint8_t childDigest[kDigestBytes];
};

// A directory of the path being looked at whose entries are still coming.
struct OpenDirectory {
  std::string_view name;  // empty for the root
  size_t prefixLength;    // of its path with the trailing "/" (0 for the root)
  uint64_t position;      // in the result's directory order
  std::vector<DirectoryEntry> entries;
  bool unsorted;  // an entry came after one whose name sorts after its own
};

// Every field of a node, whatever its kind and width, is its length (u32) and then its bytes.
constexpr size_t kFieldLengthBytes = 4;
constexpr size_t kSizeBytes = 8;

size_t fieldBytes(size_t length) {
  return kFieldLengthBytes + length;
}

uint8_t* writeField(uint8_t* out, const void* bytes, size_t length) {
  const uint32_t prefix = static_cast<uint32_t>(length);
  for (size_t i = 0; i < kFieldLengthBytes; i++)
    *out++ = static_cast<uint8_t>(prefix >> (8 * i));
  std::memcpy(out, bytes, length);
  return out + length;
}

TreeNodeKind kindOf(const DirectoryEntry& entry) {
  return entry.leaf == nullptr ? TreeNodeKind::kDirectory : entry.leaf->kind;
}

size_t entryBytes(const DirectoryEntry& entry) {
  const size_t kindAndName = 1 + fieldBytes(entry.name.size());
  switch (kindOf(entry)) {
    case TreeNodeKind::kFile:
      return kindAndName + fieldBytes(kSizeBytes) + fieldBytes(1) + fieldBytes(kDigestBytes);
    case TreeNodeKind::kLink:
      return kindAndName + fieldBytes(entry.leaf->targetLength);
    case TreeNodeKind::kDirectory:
      return kindAndName + fieldBytes(kDigestBytes);
    case TreeNodeKind::kNone:
      break;
  }
  return 0;
}

// Writes the entryBytes(entry) bytes of the entry's encoding.
uint8_t* writeEntry(uint8_t* out, const DirectoryEntry& entry) {
  const TreeNodeKind kind = kindOf(entry);
  *out++ = static_cast<uint8_t>(kind);
  out = writeField(out, entry.name.data(), entry.name.size());
  switch (kind) {
    case TreeNodeKind::kFile: {
      uint8_t size[kSizeBytes];
      for (size_t i = 0; i < kSizeBytes; i++)
        size[i] = static_cast<uint8_t>(entry.leaf->size >> (8 * i));
      const uint8_t executable = entry.leaf->executable ? 1 : 0;
      out = writeField(out, size, kSizeBytes);
      out = writeField(out, &executable, 1);
      return writeField(out, entry.leaf->digest, kDigestBytes);
    }
    case TreeNodeKind::kLink:
      return writeField(out, entry.leaf->target.get(), entry.leaf->targetLength);
    case TreeNodeKind::kDirectory:
      // A marker leaf has no digest of its own: a directory is what is listed below it.
      return writeField(out, entry.childDigest, kDigestBytes);
    case TreeNodeKind::kNone:
      break;
  }
  return out;
}

// How many leading bytes `a` and `b` share, compared 8 at a time.
size_t commonPrefix(std::string_view a, std::string_view b) {
  const size_t length = std::min(a.size(), b.size());
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    if (x != y)
      return at + (__builtin_ctzll(x ^ y) >> 3);
  }
  while (at < length && a[at] == b[at])
    at++;
  return at;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(TreeDigests* digests) : digests_(digests) {
    openDirectory(std::string_view(), 0, std::string_view());
  }

  // `common`: how many leading bytes `path` shares with the path added before it. The open
  // directories are those of that path, so the ones whose path (with its "/") is longer than
  // `common` hold nothing more.
  void add(std::string_view path, size_t common, const TreeLeaf& leaf) {
    while (depth_ > 1 && top().prefixLength > common)
      closeTop();
    // Every "/" after the top's prefix opens one more directory; what follows the last is a name.
    size_t start = top().prefixLength;
    for (size_t slash = path.find('/', start); slash != std::string_view::npos;
         slash = path.find('/', start)) {
      openDirectory(path.substr(start, slash - start), slash + 1, path.substr(0, slash));
      start = slash + 1;
    }
    if (start == path.size())
      return;
    if (leaf.kind == TreeNodeKind::kNone)
      return;
    top().entries.push_back(DirectoryEntry{path.substr(start), &leaf, {}});
  }

  void finish() {
    while (depth_ > 1)
      closeTop();
    digestDirectory(top(), digests_->root);
    std::memcpy(digests_->directoryDigests.data(), digests_->root, kDigestBytes);
  }

 private:
  OpenDirectory& top() { return stack_[depth_ - 1]; }

  // The stack keeps the directories it closed, so that their entry vectors keep their room for
  // the next directory at the same depth.
  void openDirectory(std::string_view name, size_t prefixLength, std::string_view path) {
    if (depth_ == stack_.size())
      stack_.emplace_back();
    OpenDirectory& opened = stack_[depth_++];
    opened.name = name;
    opened.prefixLength = prefixLength;
    opened.position = digests_->directoryCount++;
    opened.entries.clear();
    opened.unsorted = false;
    digests_->directoryPaths.append(path);
    digests_->directoryPaths.push_back('\0');
    digests_->directoryDigests.resize(digests_->directoryDigests.size() + kDigestBytes);
  }

  void closeTop() {
    OpenDirectory& closed = top();
    DirectoryEntry entry{closed.name, nullptr, {}};
    digestDirectory(closed, entry.childDigest);
    std::memcpy(digests_->directoryDigests.data() + closed.position * kDigestBytes,
                entry.childDigest, kDigestBytes);
    depth_--;
    // The sorted list gives a directory's entries in order but for a subdirectory, which comes
    // after the names that extend its own with a byte below "/" ("a" after "a.txt").
    OpenDirectory& parent = top();
    if (!parent.entries.empty() && entry.name < parent.entries.back().name)
      parent.unsorted = true;
    parent.entries.push_back(entry);
  }

  // The directory's encoding: the version byte, then its entries sorted by name bytes.
  void digestDirectory(OpenDirectory& directory, uint8_t* digest) {
    std::vector<DirectoryEntry>& entries = directory.entries;
    if (directory.unsorted) {
      std::sort(entries.begin(), entries.end(),
                [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    }
    size_t length = 1;
    for (const DirectoryEntry& entry : entries)
      length += entryBytes(entry);
    encoding_.resize(length);
    uint8_t* out = encoding_.data();
    *out++ = kTreeEncodingVersion;
    for (const DirectoryEntry& entry : entries)
      out = writeEntry(out, entry);
    digestBytes(encoding_.data(), length, digest);
  }

  TreeDigests* const digests_;
  std::vector<OpenDirectory> stack_;
  size_t depth_ = 0;  // the open directories: stack_[0] to stack_[depth_ - 1]
  std::vector<uint8_t> encoding_;
};

}  // namespace

void buildTreeDigests(const char* const* paths, const uint32_t* order, uint64_t count,
                      const TreeLeaf* leaves, TreeDigests* digests) {
  TreeBuilder builder(digests);
  std::string_view previous;
  for (uint64_t k = 0; k < count; k++) {
    const uint64_t index = order == nullptr ? k : order[k];
    const std::string_view path(paths[index]);
    const size_t common = commonPrefix(previous, path);
    if (path.empty() || (common == path.size() && common == previous.size()))
      continue;
    previous = path;
    builder.add(path, common, leaves[index]);
  }
  builder.finish();
}

bool looksBinary(const uint8_t* start, size_t length) {
  return std::memchr(start, 0, std::min(length, kBinaryProbeBytes)) != nullptr;
}

size_t LineEndingFilter::convert(const uint8_t* input, size_t length, uint8_t* output) {
  uint8_t* out = output;
  const uint8_t* at = input;
  const uint8_t* const end = input + length;
  if (pendingReturn_ && at < end) {
    pendingReturn_ = false;
    if (*at != '\n')
      *out++ = '\r';
  }
  while (at < end) {
    const uint8_t* found = static_cast<const uint8_t*>(std::memchr(at, '\r', end - at));
    const uint8_t* runEnd = found == nullptr ? end : found;
    std::memcpy(out, at, runEnd - at);
    out += runEnd - at;
    if (found == nullptr)
      break;
    at = found + 1;
    if (at == end) {
      pendingReturn_ = true;
    } else if (*at != '\n') {
      *out++ = '\r';
    }
  }
  return out - output;
}

size_t LineEndingFilter::finish(uint8_t* output) {
  if (!pendingReturn_)
    return 0;
  pendingReturn_ = false;
  *output = '\r';
  return 1;
}

}  // namespace quillfen
