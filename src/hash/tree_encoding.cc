#include "hash/tree_encoding.h"

#include <algorithm>
#include <cstring>
#include <string_view>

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
};

void appendU32(std::string* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out->push_back(static_cast<char>(value >> shift));
}

void appendU64(std::string* out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8)
    out->push_back(static_cast<char>(value >> shift));
}

void appendBytes(std::string* out, const void* bytes, size_t length) {
  out->append(static_cast<const char*>(bytes), length);
}

void appendEntry(std::string* out, const DirectoryEntry& entry) {
  const TreeNodeKind kind = entry.leaf == nullptr ? TreeNodeKind::kDirectory : entry.leaf->kind;
  out->push_back(static_cast<char>(kind));
  appendU32(out, static_cast<uint32_t>(entry.name.size()));
  appendBytes(out, entry.name.data(), entry.name.size());
  switch (kind) {
    case TreeNodeKind::kFile:
      appendU64(out, entry.leaf->size);
      out->push_back(entry.leaf->executable ? 1 : 0);
      appendBytes(out, entry.leaf->digest, kDigestBytes);
      break;
    case TreeNodeKind::kLink:
      appendU32(out, entry.leaf->targetLength);
      appendBytes(out, entry.leaf->target.get(), entry.leaf->targetLength);
      break;
    case TreeNodeKind::kDirectory:
      // A marker leaf has no digest of its own: a directory is what is listed below it.
      appendBytes(out, entry.childDigest, kDigestBytes);
      break;
    case TreeNodeKind::kNone:
      break;
  }
}

class TreeBuilder {
 public:
  explicit TreeBuilder(TreeDigests* digests) : digests_(digests) {
    openDirectory(std::string_view(), 0, std::string_view());
  }

  void add(std::string_view path, const TreeLeaf& leaf) {
    while (stack_.size() > 1 && !isBelowTop(path))
      closeTop();
    // Every "/" after the top's prefix opens one more directory; what follows the last is a name.
    size_t start = stack_.back().prefixLength;
    for (size_t slash = path.find('/', start); slash != std::string_view::npos;
         slash = path.find('/', start)) {
      openDirectory(path.substr(start, slash - start), slash + 1, path.substr(0, slash));
      start = slash + 1;
    }
    if (start == path.size())
      return;
    if (leaf.kind == TreeNodeKind::kNone)
      return;
    stack_.back().entries.push_back(DirectoryEntry{path.substr(start), &leaf, {}});
  }

  void finish() {
    while (stack_.size() > 1)
      closeTop();
    digestDirectory(stack_.back(), digests_->root);
    std::memcpy(digests_->directoryDigests.data(), digests_->root, kDigestBytes);
  }

 private:
  bool isBelowTop(std::string_view path) const {
    const size_t length = stack_.back().prefixLength;
    return path.size() > length && std::memcmp(path.data(), prefix_.data(), length) == 0;
  }

  void openDirectory(std::string_view name, size_t prefixLength, std::string_view path) {
    if (prefixLength != 0) {
      prefix_.append(name);
      prefix_.push_back('/');
    }
    stack_.push_back(OpenDirectory{name, prefixLength, digests_->directoryCount++, {}});
    digests_->directoryPaths.append(path);
    digests_->directoryPaths.push_back('\0');
    digests_->directoryDigests.resize(digests_->directoryDigests.size() + kDigestBytes);
  }

  void closeTop() {
    OpenDirectory& top = stack_.back();
    DirectoryEntry entry{top.name, nullptr, {}};
    digestDirectory(top, entry.childDigest);
    std::memcpy(digests_->directoryDigests.data() + top.position * kDigestBytes, entry.childDigest,
                kDigestBytes);
    stack_.pop_back();
    prefix_.resize(stack_.back().prefixLength);
    stack_.back().entries.push_back(entry);
  }

  // The directory's encoding: the version byte, then its entries sorted by name bytes.
  void digestDirectory(OpenDirectory& directory, uint8_t* digest) {
    std::vector<DirectoryEntry>& entries = directory.entries;
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    encoding_.clear();
    encoding_.push_back(static_cast<char>(kTreeEncodingVersion));
    for (const DirectoryEntry& entry : entries)
      appendEntry(&encoding_, entry);
    digestBytes(encoding_.data(), encoding_.size(), digest);
  }

  TreeDigests* const digests_;
  std::vector<OpenDirectory> stack_;
  std::string prefix_;  // the top directory's path with its trailing "/"
  std::string encoding_;
};

}  // namespace

void buildTreeDigests(const char* const* paths, const uint32_t* order, uint64_t count,
                      const TreeLeaf* leaves, TreeDigests* digests) {
  TreeBuilder builder(digests);
  std::string_view previous;
  for (uint64_t k = 0; k < count; k++) {
    const uint64_t index = order == nullptr ? k : order[k];
    const std::string_view path(paths[index]);
    if (path.empty() || (k > 0 && path == previous))
      continue;
    previous = path;
    builder.add(path, leaves[index]);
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
