#include "http/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "http/embedded_files.h"
#include "http/response.h"

namespace orlane::http {

namespace {

class EmbeddedTree : public FileTree {
 public:
  explicit EmbeddedTree(std::span<const EmbeddedFile> files) {
    directories_[""];
    for (const auto& file : files) {
      Described described{&file, file.modified_unix_seconds > 0 ? FormatHttpDate(file.modified_unix_seconds) : "",
                          ContentTypeFor(file.path, file.content), std::to_string(file.content.size())};
      files_.emplace(file.path, std::move(described));
      // Register the file in its directory and every directory on the way down.
      std::string_view rest = file.path;
      std::string parent;
      for (;;) {
        size_t slash = rest.find('/');
        bool is_directory = slash != std::string_view::npos;
        std::string name(rest.substr(0, slash));
        directories_[parent].insert(TreeEntry{name, is_directory});
        if (!is_directory) break;
        parent = parent.empty() ? name : parent + "/" + name;
        directories_[parent];
        rest.remove_prefix(slash + 1);
      }
    }
  }

  std::optional<TreeFile> Open(std::string_view path) const override {
    if (auto found = files_.find(path); found != files_.end()) {
      const Described& described = found->second;
      TreeFile result;
      result.content = described.file->content;
      result.modified_unix_seconds = described.file->modified_unix_seconds;
      result.last_modified = described.last_modified;
      result.etag = described.file->etag;
      result.content_type = described.content_type;
      result.content_length = described.content_length;
      return result;
    }
    if (directories_.contains(path)) {
      TreeFile result;
      result.directory = true;
      return result;
    }
    return std::nullopt;
  }

  std::vector<TreeEntry> List(std::string_view path) const override {
    auto directory = directories_.find(path);
    if (directory == directories_.end()) return {};
    return std::vector<TreeEntry>(directory->second.begin(), directory->second.end());
  }

 private:
  struct ByName {
    // Also decides equality: entries with the same name count as one, whatever their directory
    // flag, and the first stays.
    bool operator()(const TreeEntry& a, const TreeEntry& b) const { return a.name < b.name; }
  };
  // A built-in file with the header values that describe it.
  struct Described {
    const EmbeddedFile* file;
    std::string last_modified;
    std::string content_type;
    std::string content_length;
  };
  // The transparent comparison here and below lets a string_view be looked up without building a
  // string.
  std::map<std::string_view, Described, std::less<>> files_;
  std::map<std::string, std::set<TreeEntry, ByName>, std::less<>> directories_;
};

class DiskTree : public FileTree {
 public:
  explicit DiskTree(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<TreeFile> Open(std::string_view path) const override {
    auto target = Resolve(path);
    if (!target) return std::nullopt;
    int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<TreeFile> result = ReadOpened(fd, path);
    ::close(fd);
    return result;
  }

  std::vector<TreeEntry> List(std::string_view path) const override {
    std::vector<TreeEntry> entries;
    auto target = Resolve(path);
    if (!target) return entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*target, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code stat_error;
      bool directory = it->is_directory(stat_error);
      entries.push_back(TreeEntry{it->path().filename().string(), directory && !stat_error});
    }
    std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    return entries;
  }

 private:
  // The real location of `path`, or nothing when it does not exist or leaves the root.
  std::optional<std::filesystem::path> Resolve(std::string_view path) const {
    std::error_code ec;
    // The root is resolved too, so that two real paths are compared even when root_ is itself a
    // link.
    auto root = std::filesystem::canonical(root_, ec);
    if (ec) return std::nullopt;
    auto target = std::filesystem::canonical(root_ / std::filesystem::path(path), ec);
    if (ec) return std::nullopt;
    auto relative = target.lexically_relative(root);
    // With root "/srv/www", a link leading to "/srv/other/x" gives "../other/x" and is refused.
    // The root itself gives "." and passes. Whole path components are compared, so a file named
    // "..a" is accepted.
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return target;
  }

  // What a file read from disk keeps alive for its TreeFile.
  struct Read {
    std::string content;
    std::string last_modified;
    std::string etag;
    std::string content_type;
    std::string content_length;
  };

  static std::optional<TreeFile> ReadOpened(int fd, std::string_view path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    auto read = std::make_shared<Read>();
    if (info.st_mtim.tv_sec > 0) read->last_modified = FormatHttpDate(info.st_mtim.tv_sec);
    TreeFile result;
    result.modified_unix_seconds = info.st_mtim.tv_sec;
    result.last_modified = read->last_modified;
    if (S_ISDIR(info.st_mode)) {
      result.directory = true;
      result.storage = std::move(read);
      return result;
    }
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    std::string& content = read->content;
    content.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::read(fd, content.data() + done, content.size() - done);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    content.resize(done);
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx.%lx-%zx\"", static_cast<unsigned long long>(info.st_mtim.tv_sec),
                  static_cast<long>(info.st_mtim.tv_nsec), done);
    read->etag = etag;
    read->content_type = ContentTypeFor(path, content);
    read->content_length = std::to_string(done);
    result.content = content;
    result.etag = read->etag;
    result.content_type = read->content_type;
    result.content_length = read->content_length;
    result.storage = std::move(read);
    return result;
  }

  std::filesystem::path root_;
};

}  // namespace

std::string ContentTypeFor(std::string_view name, std::string_view content) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // The dot must come after the last slash, so "a.b/readme" has no extension. Only the last dot
  // counts: "app.js.map" is looked up as ".map".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : kTypes) {
      if (extension == known) return std::string(type);
    }
  }
  // Unknown extension: text when the first bytes hold no control characters but white space.
  std::string_view head = content.substr(0, 512);
  // Bytes from 0x80 up pass as text, so UTF-8 is not taken for binary, while one NUL is enough to
  // make it so. Empty content counts as text.
  bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::shared_ptr<const FileTree> EmbeddedStaticTree() {
  // Built on the first call; initialisation of a local static is thread-safe, and later calls
  // share the same tree.
  static const auto tree = std::make_shared<const EmbeddedTree>(EmbeddedStaticFiles());
  return tree;
}

std::shared_ptr<const FileTree> DirectoryTree(std::filesystem::path root) {
  // The root is not checked here. While it does not exist, Open finds nothing and List is empty.
  return std::make_shared<const DiskTree>(std::move(root));
}

}  // namespace orlane::http
