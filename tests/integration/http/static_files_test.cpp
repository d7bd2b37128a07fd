/*
 * Drives the static file handler over a real loopback server in two setups: the tree built into
 * the program, and a directory on disk. The embedded tests compare answers byte for byte with the
 * source copy of the stylesheet, covering validators, ranges, listings and redirects. The disk
 * tests build a temporary tree with symbolic links, then check that edits show at once and that
 * nothing outside the tree is served. Which tree is registered depends on ENV at the moment of
 * registration, so the variable has to be set before the routes are.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace orlane::http {
namespace {

namespace fs = std::filesystem;
using test::Fetch;
using test::TestHttpServer;

// Binary mode keeps the bytes as they are, since the tests compare sizes and offsets. A file that
// cannot be opened yields an empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces existing content. The temporary stream is closed at the end of its statement, so the
// text is on disk before a following request reads it.
void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The built-in tree, registered as start-up does (ENV is not "dev").
class EmbeddedStaticTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so env_ is already in force when the routes are
  // registered.
  EmbeddedStaticTest() {
    RegisterStaticFiles(router_);
    server_ = std::make_unique<TestHttpServer>(router_);
  }
  test::HttpAnswer Get(std::string_view target, const std::vector<std::string>& headers = {}) {
    return Fetch(server_->Port(), "GET", target, headers);
  }

  // Declaration order matters here: env_ comes first to cover registration, and server_ follows
  // router_ so that the server is destroyed before the routes it was given. The upper-case value
  // does not select development mode, which shows that the comparison is case-sensitive.
  test::ScopedEnv env_{{"ENV", "DEV"}};
  Router router_;
  std::unique_ptr<TestHttpServer> server_;
  const std::string css_ = ReadFile(fs::path(ORLANE_SOURCE_DIR) / "static/css/page.css");
};

TEST_F(EmbeddedStaticTest, ServesBuiltInFilesWithValidators) {
  auto answer = Get("/static/css/page.css");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, css_);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(answer.headers.Get("Service-Worker-Allowed"), "/");
  EXPECT_EQ(answer.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(answer.headers.Get("Content-Length"), std::to_string(css_.size()));
  ASSERT_FALSE(answer.headers.Get("ETag").empty());
  ASSERT_FALSE(answer.headers.Get("Last-Modified").empty());
  EXPECT_EQ(Get("/static/img/favicon.svg").headers.Get("Content-Type"), "image/svg+xml");

  std::string etag(answer.headers.Get("ETag"));
  std::string last_modified(answer.headers.Get("Last-Modified"));
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {{"If-None-Match: " + etag}, 304},
           {{"If-None-Match: \"other\", W/" + etag}, 304},
           {{"If-None-Match: \"other\""}, 200},
           {{"If-Modified-Since: " + last_modified}, 304},
           {{"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}, 200},
           // If-None-Match decides when both are present.
           {{"If-None-Match: \"other\"", "If-Modified-Since: " + last_modified}, 200},
           {{"If-Match: \"other\""}, 412},
           {{"If-Match: " + etag}, 200},
           {{"If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}, 412},
       }) {
    // The first header labels the failure output, so each case needs at least one.
    SCOPED_TRACE(c.headers[0]);
    auto conditional = Get("/static/css/page.css", c.headers);
    EXPECT_EQ(conditional.status, c.status);
    EXPECT_EQ(conditional.headers.Get("Service-Worker-Allowed"), "/");
    // A 304 carries no body but must repeat the ETag, so that the client knows which stored copy
    // is still valid.
    if (c.status == 304) {
      EXPECT_EQ(conditional.body, "");
      EXPECT_EQ(conditional.headers.Get("ETag"), etag);
    }
  }
}

TEST_F(EmbeddedStaticTest, AnswersByteRanges) {
  const std::string size = std::to_string(css_.size());
  // Both ends of a range are inclusive, so 0-4 means five bytes.
  auto first = Get("/static/css/page.css", {"Range: bytes=0-4"});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, css_.substr(0, 5));
  EXPECT_EQ(first.headers.Get("Content-Range"), "bytes 0-4/" + size);

  auto suffix = Get("/static/css/page.css", {"Range: bytes=-3"});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, css_.substr(css_.size() - 3));

  auto open = Get("/static/css/page.css", {"Range: bytes=10-"});
  EXPECT_EQ(open.body, css_.substr(10));

  auto beyond = Get("/static/css/page.css", {"Range: bytes=100000-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */" + size);
  EXPECT_EQ(beyond.headers.Get("Service-Worker-Allowed"), "/");
  // A reversed range and an unknown unit are both answered with 416 here, not ignored in favour of
  // the whole file.
  EXPECT_EQ(Get("/static/css/page.css", {"Range: bytes=5-2"}).status, 416);
  EXPECT_EQ(Get("/static/css/page.css", {"Range: lines=1-2"}).status, 416);

  auto several = Get("/static/css/page.css", {"Range: bytes=0-1, 4-5"});
  EXPECT_EQ(several.status, 206);
  std::string_view type = several.headers.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // Takes everything after the first '=', which works because the boundary is the last parameter
  // and is not quoted.
  std::string boundary(type.substr(type.find('=') + 1));
  // Each part has its own range and type headers, then a blank line and the bytes. The closing
  // delimiter is the boundary followed by two more dashes.
  EXPECT_EQ(several.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/" + size +
                              "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" + css_.substr(0, 2) + "\r\n--" +
                              boundary + "\r\nContent-Range: bytes 4-5/" + size +
                              "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" + css_.substr(4, 2) + "\r\n--" +
                              boundary + "--\r\n");

  std::string etag(first.headers.Get("ETag"));
  // If-Range keeps the range only while the validator still matches. With a stale one the whole
  // file comes back, so a client never joins pieces of two versions.
  EXPECT_EQ(Get("/static/css/page.css", {"Range: bytes=0-4", "If-Range: " + etag}).status, 206);
  auto stale = Get("/static/css/page.css", {"Range: bytes=0-4", "If-Range: \"stale\""});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, css_);
}

TEST_F(EmbeddedStaticTest, ListsDirectoriesAndRefusesWhatIsNotThere) {
  // The slash is added before the query, which must survive the redirect. Without the slash,
  // relative links in the listing would resolve against the parent directory.
  auto redirect = Get("/static/css?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/static/css/?x=1");

  auto listing = Get("/static/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(listing.body.find("<a href=\"css/\">css/</a>\n"), std::string::npos);
  EXPECT_NE(listing.body.find("<a href=\"img/\">img/</a>\n"), std::string::npos);
  EXPECT_NE(Get("/static/css/").body.find("<a href=\"page.css\">page.css</a>"), std::string::npos);

  // A path holding a NUL byte is refused by the server before any route sees it.
  EXPECT_EQ(Get("/static/%00").status, 400);
  // The second target treats a file as if it were a directory, and must look the same as a name
  // that does not exist.
  for (std::string target : {"/static/missing.css", "/static/css/page.css/x"}) {
    auto missing = Get(target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, "404 page not found\n") << target;
    EXPECT_EQ(missing.headers.Get("Service-Worker-Allowed"), "/") << target;
  }
  // A file asked for with a trailing slash is redirected to the name without it, the reverse of
  // the directory case.
  EXPECT_EQ(Get("/static/css/page.css/").headers.Get("Location"), "/static/css/page.css");

  auto head = Fetch(server_->Port(), "HEAD", "/static/css/page.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(css_.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Fetch(server_->Port(), "POST", "/static/css/page.css").status, 405);
}

// A directory on disk, as development mode reads it.
class DiskStaticTest : public ::testing::Test {
 protected:
  DiskStaticTest() {
    // Process id and test name keep parallel runs apart. Leftovers of an earlier run with the same
    // id are removed first, because create_symlink fails on an existing name.
    root_ = fs::temp_directory_path() / ("orlane-static-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    WriteFile(root_ / "static/app.js", "let a = 1;\n");
    WriteFile(root_ / "static/<b>&'x\".txt", "odd name");
    WriteFile(root_ / "secret.txt", "outside");
    // Two links with opposite expectations: leak.txt points outside the served directory and must
    // be refused, alias.js stays inside and must be followed.
    fs::create_symlink(root_ / "secret.txt", root_ / "static/leak.txt");
    fs::create_symlink(root_ / "static/app.js", root_ / "static/alias.js");
  }
  ~DiskStaticTest() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(DiskStaticTest, ReadsEachRequestAndStaysInsideTheTree) {
  Router router;
  router.HandlePrefix("/static/", StaticFileHandler(DirectoryTree(root_ / "static"), "/static/"));
  TestHttpServer server(router);

  auto first = Fetch(server.Port(), "GET", "/static/app.js");
  EXPECT_EQ(first.body, "let a = 1;\n");
  EXPECT_EQ(first.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  // The new text is 12 bytes instead of 11, so the two versions differ in length even if both
  // writes share a timestamp.
  WriteFile(root_ / "static/app.js", "let a = 22;\n");
  auto edited =
      Fetch(server.Port(), "GET", "/static/app.js", {"If-None-Match: " + std::string(first.headers.Get("ETag"))});
  EXPECT_EQ(edited.status, 200);
  EXPECT_EQ(edited.body, "let a = 22;\n");

  EXPECT_EQ(Fetch(server.Port(), "GET", "/static/alias.js").body, "let a = 22;\n");
  // Plain and percent-encoded ways to climb out of the tree. The refusal status may differ between
  // them, so the loop checks only that it is not 200 and that the secret text is absent.
  for (std::string target :
       {"/static/leak.txt", "/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt"}) {
    auto refused = Fetch(server.Port(), "GET", target);
    EXPECT_NE(refused.status, 200) << target;
    EXPECT_EQ(refused.body.find("outside"), std::string::npos) << target;
  }
  EXPECT_EQ(Fetch(server.Port(), "GET", "/static/leak.txt").status, 404);

  auto listing = Fetch(server.Port(), "GET", "/static/");
  // The name is escaped twice over: in the href, <, > and the double quote are percent-encoded
  // while & and ' become HTML entities; in the link text all five become entities.
  EXPECT_NE(listing.body.find("<a href=\"%3Cb%3E&amp;&#39;x%22.txt\">&lt;b&gt;&amp;&#39;x&#34;.txt</a>"),
            std::string::npos)
      << listing.body;
}

TEST_F(DiskStaticTest, DevelopmentModeServesTheWorkingDirectory) {
  // Changes the directory of the whole process and restores it on scope exit. It is declared
  // first, so it is undone after the server has stopped and before the fixture deletes root_.
  struct WorkingDirectory {
    explicit WorkingDirectory(const fs::path& to) : previous(fs::current_path()) { fs::current_path(to); }
    ~WorkingDirectory() { fs::current_path(previous); }
    fs::path previous;
  } in_root(root_);
  test::ScopedEnv env{{"ENV", "dev"}};
  Router router;
  RegisterStaticFiles(router);
  TestHttpServer server(router);

  auto answer = Fetch(server.Port(), "GET", "/static/app.js");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "let a = 1;\n");
  EXPECT_EQ(answer.headers.Get("Service-Worker-Allowed"), "/");
}

}  // namespace
}  // namespace orlane::http
