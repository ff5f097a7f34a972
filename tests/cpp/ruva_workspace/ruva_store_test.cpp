/*
 * Tests LocalRuvaStore against a real temporary staging directory. Pushes are checked both from a
 * path and from a writer's in-memory image, for replacing copies, permissions, concurrency, write
 * failures and the same file reached by other paths. Other tests cover the unbuilt-file rule,
 * pulling, and the build manifest's text, parsing, error messages and nesting limit. StoreFixture
 * creates a fresh store per test. Captured log messages filtered by the store's logger name check
 * what each call reports.
 */
#include "ruva_workspace/ruva_store.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base_utils/log_capture.hpp"
#include "test_support.hpp"

namespace {

using namespace dodidod::ruva_workspace;
using namespace ruva_test;
namespace fs = std::filesystem;
namespace log = dodidod::base_utils::log;
// Logger name used to filter captured messages down to the store's own output.
constexpr const char* kStore = "dodidod::ruva_workspace::ruva_store";

// tmp must be declared before staging, because staging's initializer reads tmp's path and members
// initialize in declaration order.
struct StoreFixture : ::testing::Test {
  TempDir tmp;
  std::string staging = tmp / "staging";
  std::unique_ptr<LocalRuvaStore> store;
  void SetUp() override {
    auto s = LocalRuvaStore::create(staging);
    // An ASSERT in SetUp ends the test before any body runs with a null store.
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
  }
  // Every entry of a directory, hidden ones included.
  static std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
  }
  // Directory iteration order is unspecified, so listings are sorted before comparison.
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // A push of the file at `path`, or of its writer's image of it: the two
  // ways stage the same.
  std::expected<std::string, WorkspaceError> push(const std::string& path, bool from_image) {
    if (!from_image) return store->push(path);
    dodidod::roaring_index::WrittenImage image;
    // The stat failure is turned into the same IO error kind the store returns, with errno taken
    // right after the call.
    if (::stat(path.c_str(), &image.status) != 0) return std::unexpected(WorkspaceError::io({errno, "stat"}));
    const std::string text = read_text(path);
    image.bytes.assign(text.begin(), text.end());
    return store->push_written(path, image);
  }
};

TEST_F(StoreFixture, CreateMakesTheDirectoryAndNamesTheManifest) {
  EXPECT_TRUE(fs::is_directory(staging));
  EXPECT_EQ(store->manifest_path(), staging + "/.build_manifest.json");
  EXPECT_FALSE(fs::exists(store->manifest_path()));
  EXPECT_EQ(store->name(), "local");
}

TEST_F(StoreFixture, PushCopiesAndReportsTheName) {
  auto& sink = log::capture();
  for (const bool from_image : {false, true}) {
    SCOPED_TRACE(from_image ? "from the image" : "from the file");
    // Clears what the previous iteration left, so both push variants start with no staged copy and
    // no other directory.
    fs::remove_all(tmp / "other");
    fs::remove(staging + "/a.rbixb");
    sink.clear();
    const std::string src = tmp / "a.rbixb";
    write_text(src, "one");
    ::chmod(src.c_str(), 0640);
    auto name = push(src, from_image);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "a.rbixb");
    EXPECT_EQ(read_text(staging + "/a.rbixb"), "one");
    EXPECT_EQ(fs::status(staging + "/a.rbixb").permissions(), fs::perms(0640));
    // Both messages are checked exactly and in order; the destination is printed quoted and the
    // source is not.
    EXPECT_EQ(sink.messages(kStore),
              (std::vector<std::string>{"Copied RUVA file to staging: " + src + " -> \"" + staging + "/a.rbixb\"",
                                        "Pushed RUVA file to local store: a.rbixb"}));

    // A file of the same name from elsewhere replaces the staged copy.
    fs::create_directory(tmp / "other");
    write_text(tmp / "other/a.rbixb", "two");
    ASSERT_TRUE(push(tmp / "other/a.rbixb", from_image).has_value());
    EXPECT_EQ(read_text(staging + "/a.rbixb"), "two");

    // The staged file itself, however it is written, is not copied.
    for (const std::string& same : {staging + "/a.rbixb", staging + "//a.rbixb", staging + "/./a.rbixb"}) {
      sink.clear();
      auto again = push(same, from_image);
      ASSERT_TRUE(again.has_value()) << same;
      EXPECT_EQ(*again, "a.rbixb");
      EXPECT_EQ(sink.messages(kStore, log::Level::Debug),
                std::vector<std::string>{"RUVA file already in staging: " + same});
    }
  }
}

// Whatever copy was staged before, a push leaves the source's bytes and
// permission bits there, and logs the copy the same way.
TEST_F(StoreFixture, PushOverAnEarlierStagedCopyLeavesTheSourceBytes) {
  auto& sink = log::capture();
  std::string large(100000, '\0');
  // Varies the bytes along the whole buffer, so a copy that drops, repeats or reorders a piece no
  // longer matches.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  std::string large_changed = large;
  // Changes only the final byte, so a comparison that stops early would wrongly see the copies as
  // equal.
  large_changed.back() ^= 1;
  std::string piece(32768, 'p');  // exactly one read piece
  const struct {
    const char* what;
    std::string source;
    std::string staged;
    mode_t staged_mode;
  } cases[] = {
      {"the same bytes", "index bytes", "index bytes", 0640},
      {"the same size, one byte differing", "index bytes", "index byteS", 0640},
      {"the same bytes, other permissions", "index bytes", "index bytes", 0600},
      {"shorter", "index bytes", "index", 0640},
      {"longer", "index", "index bytes", 0640},
      {"empty", "", "x", 0640},
      {"both empty", "", "", 0640},
      {"large, the same", large, large, 0640},
      {"large, the last byte differing", large, large_changed, 0640},
      {"one piece, the same", piece, piece, 0640},
      {"one piece against two", piece, piece + piece, 0640},
  };
  // Runs all eleven cases for each push variant, 22 runs in all, reusing the same source and
  // destination names.
  for (const bool from_image : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(from_image ? "from the image" : "from the file");
    const std::string src = tmp / "b.rbixb";
    const std::string dest = staging + "/b.rbixb";
    write_text(src, c.source);
    ::chmod(src.c_str(), 0640);
    write_text(dest, c.staged);
    ::chmod(dest.c_str(), c.staged_mode);
    sink.clear();
    auto name = push(src, from_image);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(read_text(dest), c.source);
    // Always 0640 from the source, even where the earlier staged copy was 0600.
    EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0640));
    EXPECT_EQ(sink.messages(kStore),
              (std::vector<std::string>{"Copied RUVA file to staging: " + src + " -> \"" + dest + "\"",
                                        "Pushed RUVA file to local store: b.rbixb"}));
  }
}

// Runs on many threads push the same and different files at once; every
// staged copy ends as its source.
TEST_F(StoreFixture, ConcurrentPushesLeaveEveryStagedCopyWhole) {
  // Thread t in round r pushes file (t + r) % 4. In every round, threads t and t + 4 push the same
  // file, so each name is raced on by two threads while the others are being written.
  constexpr int kThreads = 8, kFiles = 4, kRounds = 50;
  std::vector<std::string> sources;
  for (int f = 0; f < kFiles; ++f) {
    sources.push_back(tmp / ("s" + std::to_string(f) + ".rbixb"));
    // Sizes 5000, 8000, 11000 and 14000, each filled with its own letter, so a mixed or short copy
    // cannot equal its source.
    write_text(sources.back(), std::string(5000 + 3000 * f, static_cast<char>('a' + f)));
  }
  // Failures are counted atomically in the workers and checked once after all threads are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r)
        if (!store->push(sources[(t + r) % kFiles]).has_value()) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int f = 0; f < kFiles; ++f)
    EXPECT_EQ(read_text(staging + "/s" + std::to_string(f) + ".rbixb"), read_text(sources[f]));
}

// Pushes of one name from sources of other sizes, side by side, while others
// read the staged copy: a reader finds one of the sources whole, or nothing.
TEST_F(StoreFixture, ReadersOfANameBeingStagedFindAWholeCopyOrNone) {
  // Sizes of 70000, 3000 and 1 bytes, so any mix or truncation of two sources matches none of
  // them.
  const std::vector<std::string> contents = {std::string(70000, 'a'), std::string(3000, 'b'), "c"};
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    fs::create_directory(tmp / ("src" + std::to_string(i)));
    sources.push_back(tmp / ("src" + std::to_string(i) + "/same.rbixb"));
    write_text(sources.back(), contents[i]);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, torn{0}, reads{0};
  std::vector<std::thread> readers, pushers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::ifstream in(staging + "/same.rbixb", std::ios::binary);
        // A missing file is the allowed "nothing" outcome and is not counted as a read.
        if (!in) continue;
        const std::string seen{std::istreambuf_iterator<char>(in), {}};
        ++reads;
        // Anything read that is not exactly one of the three sources counts as torn.
        if (std::find(contents.begin(), contents.end(), seen) == contents.end()) ++torn;
      }
    });
  }
  for (int t = 0; t < 6; ++t) {
    pushers.emplace_back([&, t] {
      for (int r = 0; r < 150; ++r) {
        const std::size_t which = static_cast<std::size_t>(t + r) % sources.size();
        // Parity of t + r alternates between the path push and the image push, so both paths race
        // each other.
        if (!push(sources[which], (t + r) % 2 == 0).has_value()) ++failures;
      }
    });
  }
  for (auto& th : pushers) th.join();
  // Set only after every pusher has finished, so readers keep reading through all of the staging
  // work.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Guards against a pass where readers never saw the file and so checked nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  // Only the final name remains, so no temporary file from any push is left in staging.
  EXPECT_EQ(sorted(listing(staging)), std::vector<std::string>{"same.rbixb"});
}

// A staging whose write fails (here at the file size limit, as at a full
// disk) leaves no file under the name, nor a temporary one, and leaves an
// earlier staged copy as it was.
TEST_F(StoreFixture, AStagingThatFailsToWriteLeavesNoFile) {
  const std::string big = tmp / "big.rbixb";
  write_text(big, std::string(20000, 'x'));
  fs::create_directory(tmp / "small");
  write_text(tmp / "small/kept.rbixb", "small and whole");
  ASSERT_TRUE(store->push(tmp / "small/kept.rbixb").has_value());
  // A 20000-byte source sharing its name with the small copy already staged, to test whether a
  // failed write damages it.
  fs::copy_file(big, tmp / "kept.rbixb");

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
  // process.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 8192 bytes is below both 20000-byte sources, so every push here must fail partway through its
  // write.
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Results are collected rather than asserted inside the limited section, so the limit and
  // handler are always restored before any check can return early.
  std::vector<std::string> errors;
  for (const bool from_image : {false, true}) {
    for (const std::string& source : {big, tmp / "kept.rbixb"}) {
      auto pushed = push(source, from_image);
      errors.push_back(pushed ? std::string("pushed") : pushed.error().display());
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  for (const auto& error : errors) EXPECT_EQ(error, "IO error: File too large (os error 27)");
  // Neither the failed new name nor any temporary file remains, and the small copy staged earlier
  // is intact.
  EXPECT_EQ(sorted(listing(staging)), std::vector<std::string>{"kept.rbixb"});
  EXPECT_EQ(read_text(staging + "/kept.rbixb"), "small and whole");
}

TEST_F(StoreFixture, PushOfTheStagedFileByAnotherPathKeepsItsBytes) {
  auto& sink = log::capture();
  write_text(staging + "/a.rbixb", "index bytes");
  fs::create_directory_symlink(staging, tmp / "link");
  fs::create_directory(tmp / "sub");
  // A hard link is another directory entry for the same file, so the store must recognize it by
  // file identity, not by path text.
  fs::create_hard_link(staging + "/a.rbixb", tmp / "sub/a.rbixb");
  for (const bool from_image : {false, true})
  for (const std::string& same : {tmp / "sub/../staging/a.rbixb", tmp / "link/a.rbixb", tmp / "sub/a.rbixb"}) {
    sink.clear();
    auto name = push(same, from_image);
    ASSERT_TRUE(name.has_value()) << same;
    EXPECT_EQ(*name, "a.rbixb");
    EXPECT_EQ(read_text(staging + "/a.rbixb"), "index bytes") << same;
    EXPECT_EQ(sink.messages(kStore, log::Level::Debug), std::vector<std::string>{"RUVA file already in staging: " + same});
  }

  // Pulling into a path that reaches the staging directory another way keeps them too.
  auto pulled = store->pull_unbuilt(tmp / "link");
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(read_text(staging + "/a.rbixb"), "index bytes");
}

TEST_F(StoreFixture, PushFailures) {
  const std::string missing = tmp / "nope.rbixb";
  auto r = store->push(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Invalid input: RUVA file not found: " + missing);

  // "/", a path ending in "..", and "." have no file name to stage under, so each is rejected
  // before any copy.
  for (const std::string& bad : {std::string("/"), tmp / "staging/..", std::string(".")}) {
    r = store->push(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), "Invalid input: Invalid RUVA file path: " + bad);
  }

  fs::create_directory(tmp / "dir.rbixb");
  r = store->push(tmp / "dir.rbixb");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "IO error: the source path is neither a regular file nor a symlink to a regular file");
}

TEST_F(StoreFixture, UnbuiltRuleAndPull) {
  // Each file holds its own name as content. Only a.rbixb and b.rbixb count; a hidden name, an
  // upper-case or longer suffix, another extension and the bare ".rbixb" do not.
  for (const char* name : {"a.rbixb", "b.rbixb", ".hidden.rbixb", "C.RBIXB", "d.rbixb.bak", "e.rbixk", ".rbixb"})
    write_text(staging + "/" + name, name);
  auto count = store->unbuilt_count();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2u);

  const std::string dest = tmp / "dest";
  fs::create_directory(dest);
  auto& sink = log::capture();
  auto pulled = store->pull_unbuilt(dest);
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(sorted(*pulled), (std::vector<std::string>{dest + "/a.rbixb", dest + "/b.rbixb"}));
  EXPECT_EQ(read_text(dest + "/b.rbixb"), "b.rbixb");
  EXPECT_EQ(sink.messages(kStore), std::vector<std::string>{"Pulled 2 unbuilt RUVA files to \"" + dest + "\""});
  EXPECT_EQ(*store->unbuilt_count(), 2u);  // pulling records nothing

  // Pulling into the staging directory itself copies nothing.
  pulled = store->pull_unbuilt(staging);
  ASSERT_TRUE(pulled.has_value());
  // The staged paths themselves are returned, and nothing is copied onto itself.
  EXPECT_EQ(sorted(*pulled), (std::vector<std::string>{staging + "/a.rbixb", staging + "/b.rbixb"}));

  // Once a.rbixb is recorded in the manifest it leaves the unbuilt set, leaving one.
  ASSERT_TRUE(store->mark_built({"a.rbixb"}, 1).has_value());
  EXPECT_EQ(*store->unbuilt_count(), 1u);

  // A missing destination fails at the first copy.
  auto failed = store->pull_unbuilt(tmp / "missing");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "IO error: No such file or directory (os error 2)");

  // A directory named like an index counts, and cannot be copied.
  fs::create_directory(staging + "/z.rbixb");
  EXPECT_EQ(*store->unbuilt_count(), 2u);
  failed = store->pull_unbuilt(dest);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), WorkspaceError::Kind::Io);
}

TEST_F(StoreFixture, MissingStagingCountsZero) {
  // With staging gone, the count is zero and the pull returns an empty list instead of an error.
  fs::remove_all(staging);
  auto count = store->unbuilt_count();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0u);
  auto pulled = store->pull_unbuilt(tmp.path.string());
  ASSERT_TRUE(pulled.has_value());
  EXPECT_TRUE(pulled->empty());
}

TEST_F(StoreFixture, ManifestTextAndRoundTrip) {
  auto& sink = log::capture();
  // The quote in the name must be escaped in the JSON.
  ASSERT_TRUE(store->mark_built({"x\"1.rbixb"}, 7).has_value());
  // Exact text: two-space indentation, build ids as quoted keys, and no trailing newline.
  EXPECT_EQ(read_text(store->manifest_path()),
            "{\n"
            "  \"built_files\": [\n"
            "    \"x\\\"1.rbixb\"\n"
            "  ],\n"
            "  \"builds\": {\n"
            "    \"7\": [\n"
            "      \"x\\\"1.rbixb\"\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(sink.messages(kStore), std::vector<std::string>{"Marked 1 RUVA files as built in build 7"});

  ASSERT_TRUE(store->mark_built({}, 8).has_value());
  // A second mark for build 7 replaces that build's earlier list, while built_files keeps
  // accumulating, as the expected value below shows. The duplicate "b" stays in the build list but
  // only once in the set.
  ASSERT_TRUE(store->mark_built({"b", "a", "b"}, 7).has_value());
  EXPECT_TRUE(sink.contains(kStore, "Marked 0 RUVA files as built in build 8"));
  EXPECT_TRUE(sink.contains(kStore, "Marked 3 RUVA files as built in build 7"));

  auto loaded = load_build_manifest(store->manifest_path());
  ASSERT_TRUE(loaded.has_value());
  BuildManifest expected;
  expected.built_files = {"x\"1.rbixb", "a", "b"};
  expected.builds = {{7, {"b", "a", "b"}}, {8, {}}};
  EXPECT_EQ(*loaded, expected);
  EXPECT_NE(read_text(store->manifest_path()).find("\"8\": []"), std::string::npos);
  // No temporary file is left in the staging directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging), {}), 1);

  auto reparsed = parse_build_manifest(serialize_build_manifest(expected));
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(*reparsed, expected);
}

TEST(BuildManifestParse, AcceptedForms) {
  // Accepted despite leading and trailing whitespace and an unknown field. A repeated build key
  // keeps the last value, "r", and a repeated file name collapses in the set.
  auto m = parse_build_manifest(
      "  {\"extra\": {\"x\": [1]}, \"builds\": {\"5\": [\"q\"], \"5\": [\"r\"]}, \"built_files\": [\"a\", \"a\"]}\n");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->built_files, (std::unordered_set<std::string>{"a"}));
  EXPECT_EQ(m->builds.at(5), std::vector<std::string>{"r"});

  // The array form gives the fields by position: built_files, then builds. 2^64 - 1 is accepted as
  // a build id key.
  m = parse_build_manifest("[[\"a\"], {\"18446744073709551615\": []}]");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_TRUE(m->builds.contains(18446744073709551615ULL));
}

TEST(BuildManifestParse, Failures) {
  const std::string prefix = "Invalid data format: Failed to parse build manifest: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"built_files\": []}", "missing field `builds`"},
      {"{\"builds\": {}}", "missing field `built_files`"},
      {"{\"built_files\": [], \"built_files\": [], \"builds\": {}}", "duplicate field `built_files`"},
      {"{\"built_files\": [], \"builds\": {\"x\": []}}", "invalid value: expected key to be a number in quotes"},
      {"{\"built_files\": [], \"builds\": {\"18446744073709551616\": []}}",
       "invalid value: expected key to be a number in quotes"},
      {"{\"built_files\": \"a\", \"builds\": {}}", "invalid type: string \"a\", expected a sequence"},
      {"{\"built_files\": [1], \"builds\": {}}", "invalid type: integer `1`, expected a string"},
      {"[[]]", "invalid length 1, expected struct BuildManifest with 2 elements"},
      {"7", "invalid type: integer `7`, expected struct BuildManifest"},
  };
  for (const auto& [text, why] : cases) {
    auto m = parse_build_manifest(text);
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_EQ(m.error().display(), prefix + why) << text;
  }
  // Syntax errors carry the reader's description with line and column.
  for (const std::string text : {"   \n ", "{\"built_files\": [], \"builds\": {}} x"}) {
    auto m = parse_build_manifest(text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), WorkspaceError::Kind::InvalidDataFormat);
    EXPECT_TRUE(m.error().display().starts_with(prefix + "parse error at line ")) << m.error().display();
  }
}

TEST_F(StoreFixture, DeepManifestIsRefusedBeforeItIsRead) {
  const std::string prefix = "Invalid data format: Failed to parse build manifest: ";
  // The manifest is read through unbuilt_count, so the depth error reaches a normal store call.
  write_text(store->manifest_path(), std::string(100000, '[') + std::string(100000, ']'));
  auto count = store->unbuilt_count();
  ASSERT_FALSE(count.has_value());
  // Column 129 holds the 129th opening bracket, so 128 levels are allowed and the next one fails.
  EXPECT_EQ(count.error().display(), prefix + "recursion limit exceeded at line 1, column 129");

  const std::string deep = "{\"built_files\": [], \"builds\": {},\n \"extra\": " + std::string(200, '{') + "}";
  auto m = parse_build_manifest(deep);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().display(), prefix + "recursion limit exceeded at line 2, column 138");

  // Brackets inside names, escaped quotes included, do not count; 128 levels still read.
  const std::string brackets = "\\\"" + std::string(300, '[');
  // 127 nested arrays inside the outer object make exactly 128 levels, which is still accepted.
  m = parse_build_manifest("{\"built_files\": [\"" + brackets + "\"], \"builds\": {}, \"extra\": " +
                           std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->built_files, (std::unordered_set<std::string>{"\"" + std::string(300, '[')}));
}

TEST_F(StoreFixture, BrokenManifestStopsReadersButNotPush) {
  // A whitespace-only manifest is a syntax error for every call that reads it. Push does not read
  // the manifest, so it still succeeds.
  write_text(store->manifest_path(), "  \n");
  EXPECT_EQ(store->unbuilt_count().error().kind(), WorkspaceError::Kind::InvalidDataFormat);
  EXPECT_EQ(store->pull_unbuilt(tmp.path.string()).error().kind(), WorkspaceError::Kind::InvalidDataFormat);
  EXPECT_EQ(store->mark_built({"a"}, 1).error().kind(), WorkspaceError::Kind::InvalidDataFormat);
  write_text(tmp / "p.rbixb", "p");
  EXPECT_TRUE(store->push(tmp / "p.rbixb").has_value());

  // A byte that is not valid UTF-8 is reported as an IO error, not a data-format error.
  write_text(store->manifest_path(), "\xFF");
  EXPECT_EQ(store->unbuilt_count().error().display(), "IO error: stream did not contain valid UTF-8");
}

}  // namespace
