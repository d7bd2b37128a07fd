#pragma once
// Read-only file trees that the static file handler serves from: the tree built into the program,
// or a directory on disk read at each request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlane::http {

// One opened file or directory, with the header values that describe it worked out once (for
// the built-in tree when the program starts).
struct TreeFile {
  bool directory = false;
  std::string_view content;             // the bytes (files only)
  int64_t modified_unix_seconds = 0;    // 0 when unknown
  std::string_view last_modified;       // modifiedUnixSeconds as an HTTP date, "" when unknown
  std::string_view etag;                // quoted validator, "" when there is none
  std::string_view content_type;        // ContentTypeFor(name, content) (files only)
  std::string_view content_length;      // the size of `content` in decimal (files only)
  std::shared_ptr<const void> storage;  // keeps the views alive when the file was read from disk
};

struct TreeEntry {
  std::string name;
  bool directory = false;
};

// Paths are relative to the tree's root, "/"-separated, without leading or trailing "/" and
// without "." or ".." segments; "" names the root. Implementations are safe for concurrent use.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // The file or directory at `path`, or nothing when it does not exist or lies outside the tree.
  virtual std::optional<TreeFile> Open(std::string_view path) const = 0;
  // The entries of the directory at `path`, sorted by name; empty when it is not a directory.
  virtual std::vector<TreeEntry> List(std::string_view path) const = 0;
};

// The content type for a file name by its extension ("text/css; charset=utf-8"); for unknown
// extensions a guess from the first bytes of `content`.
std::string ContentTypeFor(std::string_view name, std::string_view content);

// The "static/" tree built into the program.
std::shared_ptr<const FileTree> EmbeddedStaticTree();

// The directory `root` on disk, read at each call. Symbolic links are followed only while their
// target stays inside `root`.
std::shared_ptr<const FileTree> DirectoryTree(std::filesystem::path root);

}  // namespace orlane::http
