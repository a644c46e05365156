#include "names_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace tolvex {
namespace {

namespace fs = std::filesystem;

// A table by its upstreams' texts, for building and comparing tables in a line.
using Texts = std::map<std::string, std::string>;
HostTable Table(const Texts& texts) {
  HostTable table;
  for (const auto& [name, upstream] : texts) table.emplace(name, *ParseUpstreams(upstream));
  return table;
}
Texts TextsOf(const HostTable& table) {
  Texts texts;
  for (const auto& [name, upstreams] : table) texts.emplace(name, upstreams->text());
  return texts;
}

// A directory of the test's own, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "names-file-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name, const std::string& content) const {
    std::string path = (path_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(ParseNamesFile, LinesCommentsAndEveryFault) {
  const HostTable commandLine = Table({{"cli.test", "127.0.0.1:1"}});
  struct Case {
    const char* what;
    std::string text;
    Texts pairs;        // when it parses
    std::string error;  // the whole error text otherwise
    bool patterns = false;
  } cases[] = {
      {"pairs, comments, blank lines and spaces around",
       "# served names\n\nA.test=127.0.0.1:80\n  b.test=[::1]:81  \r\n\t# indented comment\nc.test=up.internal:http",
       {{"a.test", "127.0.0.1:80"}, {"b.test", "[::1]:81"}, {"c.test", "up.internal:http"}},
       ""},
      {"an empty file", "", {}, ""},
      {"no equals sign", "a.test=127.0.0.1:80\nb.test\n", {}, "line 2: expected DNSNAME=UPSTREAM"},
      {"two equals signs", "a.test=b=127.0.0.1:80\n", {}, "line 1: expected DNSNAME=UPSTREAM"},
      {"an upstream without a port", "\n\na.test=127.0.0.1\n", {}, "line 3: the upstream '127.0.0.1' is not HOST:PORT"},
      {"an empty name", "=127.0.0.1:80\n", {}, "line 1: the name is empty"},
      {"a name given twice, in another case", "a.test=127.0.0.1:80\n#\nA.TEST=127.0.0.1:81\n", {},
       "line 3: 'a.test' is given again (first on line 1)"},
      {"a name of the command line", "Cli.test=127.0.0.1:80\n", {}, "line 1: 'cli.test' is given on the command line too"},
      {"patterns with --ask", "*.Wild.test=127.0.0.1:1\n*=127.0.0.1:2\n",
       {{"*.wild.test", "127.0.0.1:1"}, {"*", "127.0.0.1:2"}}, "", true},
      {"a pattern without --ask", "a.test=127.0.0.1:1\n*.wild.test=127.0.0.1:1\n", {},
       "line 2: the pattern '*.wild.test' needs --ask"},
      {"a '*' inside a label", "a*.wild.test=127.0.0.1:1\n", {},
       "line 1: a '*' stands only for a whole leftmost label ('*.example.com') or for every name ('*')", true},
      {"two '*' labels", "*.*.wild.test=127.0.0.1:1\n", {},
       "line 1: a '*' stands only for a whole leftmost label ('*.example.com') or for every name ('*')", true},
      {"'*.' alone", "*.=127.0.0.1:1\n", {},
       "line 1: a '*' stands only for a whole leftmost label ('*.example.com') or for every name ('*')", true},
  };
  for (const Case& c : cases) {
    Result<HostTable> got = ParseNamesFile(c.text, commandLine, c.patterns);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(TextsOf(*got), c.pairs) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
      EXPECT_EQ(got.error().detail<NameOnCommandLine>() != nullptr, c.error.find("command line") != std::string::npos)
          << c.what;
    }
  }
}

// What is not a regular file of a bounded size is refused without being read, so that
// nothing hangs on a FIFO or runs through /dev/zero.
TEST(ReadNamesFile, RefusesWhatIsNoBoundedRegularFile) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string loop = dir / "loop";
  fs::create_symlink(loop, loop);
  const std::string huge = dir / "huge";
  { std::ofstream(huge) << ""; }
  fs::resize_file(huge, std::uintmax_t{1} << 30);  // 1 GiB, sparse
  const std::string zero = dir.File("zero", std::string("a.test=127.0.0.1:80\n\0", 21));
  struct Case {
    std::string path, error;
  } cases[] = {
      {fifo, "it is not a regular file"},
      {"/dev/zero", "it is not a regular file"},
      {dir / "", "it is not a regular file"},  // the directory
      {loop, "cannot open it: Too many levels of symbolic links"},
      {dir / "missing", "cannot open it: No such file or directory"},
      {huge, "it is larger than 64 MiB"},
      {zero, "it holds a zero byte"},
  };
  for (const Case& c : cases) {
    Result<NamesFileContent> got = ReadNamesFile(c.path, {}, false);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.error) << c.path;
  }
}

TEST(ReadNamesFile, ReadsThroughALinkAndTellsContentsApart) {
  TempDir dir;
  const std::string target = dir.File("v1", "a.test=127.0.0.1:80\n");
  const std::string link = dir / "names";
  fs::create_symlink(target, link);
  Result<NamesFileContent> first = ReadNamesFile(link, {}, false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(TextsOf(first->pairs), (Texts{{"a.test", "127.0.0.1:80"}}));
  Result<NamesFileContent> again = ReadNamesFile(link, {}, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity, first->identity);
  // A new file renamed into place is another file, even at the same size and time.
  const std::string next = dir.File("v2", "b.test=127.0.0.1:80\n");
  fs::rename(next, target);
  Result<NamesFileContent> renamed = ReadNamesFile(link, {}, false);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->identity, first->identity);
  EXPECT_EQ(TextsOf(renamed->pairs), (Texts{{"b.test", "127.0.0.1:80"}}));
}

TEST(CompareNames, CountsAddedRemovedAndChanged) {
  const HostTable before = Table({{"a", "1:1"}, {"b", "1:2"}, {"c", "1:3"}});
  const HostTable after = Table({{"a", "1:1"}, {"b", "1:9"}, {"d", "1:4"}, {"e", "1:5"}});
  NameChanges changes = CompareNames(before, after);
  EXPECT_EQ(changes.added, 2u);
  EXPECT_EQ(changes.removed, 1u);
  EXPECT_EQ(changes.changed, 1u);
}

// The names a reload takes out stay withdrawn (their renewals stop) until one puts them
// back; a reader that holds a version keeps seeing it whole.
TEST(LiveHostTable, ReplaceKeepsVersionsWholeAndTracksWithdrawnNames) {
  LiveHostTable live(Table({{"a", "1:1"}, {"b", "1:2"}}));
  std::shared_ptr<const HostTableVersion> held = live.Current();
  live.Replace(Table({{"b", "1:3"}, {"c", "1:4"}}));
  EXPECT_EQ(TextsOf(held->pairs), (Texts{{"a", "1:1"}, {"b", "1:2"}}));
  EXPECT_TRUE(held->withdrawn.empty());
  held.reset();
  EXPECT_EQ(TextsOf(live.Current()->pairs), (Texts{{"b", "1:3"}, {"c", "1:4"}}));
  EXPECT_EQ(live.Current()->withdrawn, (std::unordered_set<std::string>{"a"}));
  live.Replace(Table({{"a", "1:1"}}));
  EXPECT_EQ(live.Current()->withdrawn, (std::unordered_set<std::string>{"b", "c"}));
  // A name whose upstreams stay as they were keeps their state (down times, counts);
  // one whose upstreams changed starts afresh.
  const std::shared_ptr<UpstreamGroup> kept = live.Current()->pairs.at("a");
  live.Replace(Table({{"a", "1:1"}, {"b", "1:3"}}));
  EXPECT_EQ(live.Current()->pairs.at("a"), kept);
  live.Replace(Table({{"a", "1:1,1:2"}}));
  EXPECT_NE(live.Current()->pairs.at("a"), kept);
}

// Exact names win over patterns, the pattern of a name's parent over "*"; a pattern
// stands for exactly one label more.
TEST(HostTableVersion, RoutesExactNamesThenTheParentsPatternThenTheCatchAll) {
  HostTableVersion table{.pairs = Table({{"a.wild.test", "exact:1"}}),
                         .patterns = Table({{"*.wild.test", "wild:1"}, {"*", "all:1"}}), .withdrawn = {}};
  struct Case {
    std::string name, upstream;
    bool byPattern;
  } cases[] = {
      {"a.wild.test", "exact:1", false},
      {"b.wild.test", "wild:1", true},
      {"c.b.wild.test", "all:1", true},  // two labels more: only the catch-all
      {"wild.test", "all:1", true},
      {"other.test", "all:1", true},
  };
  for (const Case& c : cases) {
    bool byPattern = !c.byPattern;
    const std::shared_ptr<UpstreamGroup>* upstream = table.Route(c.name, &byPattern);
    ASSERT_NE(upstream, nullptr) << c.name;
    EXPECT_EQ((*upstream)->text(), c.upstream) << c.name;
    EXPECT_EQ(byPattern, c.byPattern) << c.name;
  }
  table.patterns.erase("*");
  EXPECT_EQ(table.Route("c.b.wild.test"), nullptr);
  // Names of the command line are exact, whatever their characters.
  ServedNames merged =
      MergedNames(Table({{"*.cli.test", "cli:1"}}), Table({{"*.file.test", "file:1"}, {"f.test", "f:1"}}));
  EXPECT_EQ(TextsOf(merged.exact), (Texts{{"*.cli.test", "cli:1"}, {"f.test", "f:1"}}));
  EXPECT_EQ(TextsOf(merged.patterns), (Texts{{"*.file.test", "file:1"}}));
}

}  // namespace
}  // namespace tolvex
