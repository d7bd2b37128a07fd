#include "http/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "http/embedded_files.h"

namespace orlane::http {

namespace {

class EmbeddedTree : public FileTree {
 public:
  explicit EmbeddedTree(std::span<const EmbeddedFile> files) {
    directories_[""];
    for (const auto& file : files) {
      files_.emplace(file.path, &file);
      // Register the file in its directory and every directory on the way down.
      std::string_view rest = file.path;
      std::string parent;
      for (;;) {
        size_t slash = rest.find('/');
        bool isDirectory = slash != std::string_view::npos;
        std::string name(rest.substr(0, slash));
        directories_[parent].insert(TreeEntry{name, isDirectory});
        if (!isDirectory) break;
        parent = parent.empty() ? name : parent + "/" + name;
        directories_[parent];
        rest.remove_prefix(slash + 1);
      }
    }
  }

  std::optional<TreeFile> Open(std::string_view path) const override {
    if (auto file = files_.find(path); file != files_.end()) {
      TreeFile result;
      result.content = file->second->content;
      result.modifiedUnixSeconds = file->second->modifiedUnixSeconds;
      result.etag = std::string(file->second->etag);
      return result;
    }
    if (directories_.contains(std::string(path))) {
      TreeFile result;
      result.directory = true;
      return result;
    }
    return std::nullopt;
  }

  std::vector<TreeEntry> List(std::string_view path) const override {
    auto directory = directories_.find(std::string(path));
    if (directory == directories_.end()) return {};
    return std::vector<TreeEntry>(directory->second.begin(), directory->second.end());
  }

 private:
  struct ByName {
    bool operator()(const TreeEntry& a, const TreeEntry& b) const { return a.name < b.name; }
  };
  std::map<std::string_view, const EmbeddedFile*, std::less<>> files_;
  std::map<std::string, std::set<TreeEntry, ByName>> directories_;
};

class DiskTree : public FileTree {
 public:
  explicit DiskTree(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<TreeFile> Open(std::string_view path) const override {
    auto target = Resolve(path);
    if (!target) return std::nullopt;
    int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<TreeFile> result = ReadOpened(fd);
    ::close(fd);
    return result;
  }

  std::vector<TreeEntry> List(std::string_view path) const override {
    std::vector<TreeEntry> entries;
    auto target = Resolve(path);
    if (!target) return entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*target, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code statError;
      bool directory = it->is_directory(statError);
      entries.push_back(TreeEntry{it->path().filename().string(), directory && !statError});
    }
    std::sort(entries.begin(), entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    return entries;
  }

 private:
  // The real location of `path`, or nothing when it does not exist or leaves the root.
  std::optional<std::filesystem::path> Resolve(std::string_view path) const {
    std::error_code ec;
    auto root = std::filesystem::canonical(root_, ec);
    if (ec) return std::nullopt;
    auto target = std::filesystem::canonical(root_ / std::filesystem::path(path), ec);
    if (ec) return std::nullopt;
    auto relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return target;
  }

  static std::optional<TreeFile> ReadOpened(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    TreeFile result;
    result.modifiedUnixSeconds = info.st_mtim.tv_sec;
    if (S_ISDIR(info.st_mode)) {
      result.directory = true;
      return result;
    }
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    auto storage = std::make_shared<std::string>();
    storage->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < storage->size()) {
      ssize_t n = ::read(fd, storage->data() + done, storage->size() - done);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    storage->resize(done);
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx.%lx-%zx\"", static_cast<unsigned long long>(info.st_mtim.tv_sec),
                  static_cast<long>(info.st_mtim.tv_nsec), done);
    result.etag = etag;
    result.content = *storage;
    result.storage = std::move(storage);
    return result;
  }

  std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<const FileTree> EmbeddedStaticTree() {
  static const auto tree = std::make_shared<const EmbeddedTree>(EmbeddedStaticFiles());
  return tree;
}

std::shared_ptr<const FileTree> DirectoryTree(std::filesystem::path root) {
  return std::make_shared<const DiskTree>(std::move(root));
}

}  // namespace orlane::http
