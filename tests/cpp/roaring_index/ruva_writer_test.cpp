#include "roaring_index/ruva_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <numeric>
#include <random>
#include <thread>

#include "base_utils/helper_threads.hpp"
#include "held_helpers.hpp"
#include "roaring_index/ruva_reader.hpp"
#include "test_support.hpp"

namespace {

using namespace dodidod::roaring_index;
using namespace ruva_test;

std::uint64_t now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}


TEST(RuvaWriter, OneDocumentExampleByteForByte) {
  TempDir tmp;
  const std::vector<std::uint64_t> fps = {5, 3, 5};
  const std::string dir = tmp / "d";
  const std::uint64_t before = now();
  auto path = write_ruva_file({fps, "abc", dir, ".rbixb", 3, 3});
  const std::uint64_t after = now();
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(*path, dir + "/abc-3-3.rbixb");

  const Bytes file = read_file(*path);
  ASSERT_EQ(file.size(), 183u);
  // Header.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0x52, 0x42, 0x49, 0x58}));
  EXPECT_EQ(get_le(file, 4, 4), 1u);    // version
  EXPECT_EQ(get_le(file, 8, 4), 1u);    // flags
  EXPECT_EQ(get_le(file, 12, 8), 1u);   // doc_count
  EXPECT_EQ(get_le(file, 20, 8), 0u);
  EXPECT_EQ(get_le(file, 28, 8), 0u);
  EXPECT_EQ(get_le(file, 36, 8), 155u);  // table1_offset
  EXPECT_EQ(get_le(file, 44, 8), 183u);
  EXPECT_EQ(get_le(file, 52, 8), 183u);
  EXPECT_EQ(get_le(file, 60, 8), 0u);
  EXPECT_EQ(get_le(file, 68, 8), 0u);

  // Metadata blob: 55 bytes at 76, all but the seconds and the map's entry order fixed.
  Bytes meta(file.begin() + 76, file.begin() + 131);
  Bytes prefix = {0x95, 0xCD, 0x0A, 0xBC, 0xA3, 'a', 'b', 'c', 0xCD, 0x0A, 0xBC, 0xCE};
  EXPECT_EQ(Bytes(meta.begin(), meta.begin() + 12), prefix);
  const std::uint64_t seconds = (std::uint64_t{meta[12]} << 24) | (meta[13] << 16) | (meta[14] << 8) | meta[15];
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(meta[16], 0x83);
  auto entry = [](std::string_view key, std::string_view value) {
    Bytes b = {static_cast<std::uint8_t>(0xA0 + key.size())};
    for (char c : key) b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(0xA0 + value.size()));
    for (char c : value) b.push_back(static_cast<std::uint8_t>(c));
    return b;
  };
  const Bytes map_body(meta.begin() + 17, meta.end());
  for (const auto& e : {entry("nmers_1", "3"), entry("nmers_2", "3"), entry("object_id", "abc-3-3")}) {
    EXPECT_NE(std::search(map_body.begin(), map_body.end(), e.begin(), e.end()), map_body.end());
  }
  EXPECT_EQ(map_body.size(), 10u + 10u + 18u);

  // Chunk list 2, 3, 5 and the table entry.
  EXPECT_EQ(Bytes(file.begin() + 131, file.begin() + 155), chunk_list({3, 5}, 2));
  EXPECT_EQ(get_le(file, 155, 8), 2748u);  // doc_id
  EXPECT_EQ(get_le(file, 163, 8), 76u);    // meta_off
  EXPECT_EQ(get_le(file, 171, 8), 131u);   // chunks_off
  EXPECT_EQ(get_le(file, 179, 4), 24u);    // chunks_len

  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(RuvaWriter, DocIdFromName) {
  const std::vector<std::pair<std::string, DocId>> cases = {
      {"abc", 2748},
      {"0123456789ABCDEF0", 0x0123456789ABCDEFULL},
      {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFULL},
      {"+1f", 31},
      {"-1f", 0},
      {"xyz", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"ab cd", 0},
      {"ab\xC3\xA9", 0},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0xe3b0c44298fc1c14ULL},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(doc_id_from_name(name), id) << name;
}

TEST(RuvaWriter, EmptyFingerprintsCreateNothing) {
  TempDir tmp;
  const std::vector<std::uint64_t> none;
  auto path = write_ruva_file({none, "abc", tmp / "missing", ".rbixb", 0, 0});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "");
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

TEST(RuvaWriter, SizesAreWrittenAsGivenAndFilesReplaced) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/c";  // three missing levels
  write_file(tmp / "placeholder", {});
  std::vector<std::uint64_t> fps = {7, 7};
  auto path = write_ruva_file({fps, "name", dir, ".rbixk", 2, 2});
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(*path, dir + "/name-2-2.rbixk");

  auto reader = RuvaReader::open(*path);
  ASSERT_TRUE(reader.has_value());
  auto docs = read_ruva_documents(*reader);
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(*(*docs)[0].chunks, std::vector<ChunkId>{7});
  EXPECT_EQ((*docs)[0].metadata->attributes.at("nmers_1"), "2");
  EXPECT_EQ((*docs)[0].metadata->attributes.at("object_id"), "name-2-2");

  // A second write of the same name replaces the file whole.
  fps = {1, 2, 3, 4};
  path = write_ruva_file({fps, "name", dir, ".rbixk", 2, 2});
  ASSERT_TRUE(path.has_value());
  auto again = RuvaReader::open(*path);
  ASSERT_TRUE(again.has_value());
  docs = read_ruva_documents(*again);
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(*(*docs)[0].chunks, (std::vector<ChunkId>{1, 2, 3, 4}));
}

TEST(RuvaWriter, PathsHoldingANulAreRefusedAndNothingIsCreated) {
  TempDir tmp;
  const std::vector<std::uint64_t> fps = {9};
  const std::string nul(1, '\0');
  for (const auto& [dir, suffix] : {std::pair{tmp / "out" + nul + "x", std::string(".rbixb")},
                                    std::pair{tmp / "other", ".rbixb" + nul + "x"}}) {
    auto path = write_ruva_file({fps, "name", dir, suffix, 1, 1});
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().display(), "I/O error: file name contained an unexpected NUL byte");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 0);
}

// The name and the suffix make one file name: a separator in either, which
// would lead through a directory named like the file (and out of the output
// directory with ".."), is refused and nothing is written anywhere.
TEST(RuvaWriter, AFileNameHoldingASeparatorIsRefused) {
  TempDir tmp;
  const std::vector<std::uint64_t> fps = {9};
  const std::string out = tmp / "a/b";
  std::filesystem::create_directories(out + "/name-1-1");
  for (const auto& [name, suffix] : {std::pair{"name", "/../../ESCAPE-suffix"}, std::pair{"name", "/x.rbixb"},
                                     std::pair{"../name", ".rbixb"}, std::pair{"/abs", ".rbixb"}}) {
    SCOPED_TRACE(std::string(name) + suffix);
    auto path = write_ruva_file({fps, name, out, suffix, 1, 1});
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().display(), "I/O error: file name contained a path separator");
  }
  std::vector<std::string> everything;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path))
    everything.push_back(std::filesystem::relative(entry.path(), tmp.path).string());
  std::sort(everything.begin(), everything.end());
  EXPECT_EQ(everything, (std::vector<std::string>{"a", "a/b", "a/b/name-1-1"}));
}

TEST(RuvaWriter, LongestLegalFileNameIsWritten) {
  TempDir tmp;
  const std::vector<std::uint64_t> fps = {9};
  const std::string name(240, 'a');  // 250 bytes with "-2-2.rbixk"
  auto path = write_ruva_file({fps, name, tmp.path.string(), ".rbixk", 2, 2});
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(std::filesystem::path(*path).filename().string().size(), 250u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 1);
  auto reader = RuvaReader::open(*path);
  ASSERT_TRUE(reader.has_value());
  auto docs = read_ruva_documents(*reader);
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(*(*docs)[0].chunks, std::vector<ChunkId>{9});
}

// Lists are sorted by different methods as they grow (the sizes either side
// of each change of method), and ids of up to 32 bits by others again; all
// must give the ascending distinct ids, whatever bits the ids use and however
// many of their digits differ (none, one, two, three or four: the sorted
// words end in either half). 8191 ids and the count fill the writer's piece
// of 8192 words exactly.
TEST(RuvaWriter, LongFingerprintListsAreSortedAndDistinct) {
  TempDir tmp;
  std::mt19937_64 rng(5);
  for (const std::uint64_t mask :
       {0x0ull, 0xFFull, 0xFFFFull, 0x3F'FFFFull, 0xFFFFFFFFull, 0x1'0000'0000ull, ~0ull, 0xFF00FF0000000000ull}) {
    for (const std::size_t n : {62, 63, 1022, 1023, 4094, 4095, 8191, 50000}) {
      std::vector<std::uint64_t> fps(n);
      for (auto& fp : fps) fp = rng() & mask;
      fps.push_back(fps.front());  // a duplicate for certain
      std::vector<std::uint64_t> expected = fps;
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      std::vector<std::uint64_t> presorted = fps;
      sort_unique_ids(presorted);
      EXPECT_EQ(presorted, expected);
      // Unsorted, and already sorted by the caller: the same list is written.
      for (const auto& given : {fps, presorted}) {
        auto path = write_ruva_file({given, "sorted", tmp.path.string(), ".rbixb", 1, 1});
        ASSERT_TRUE(path.has_value()) << path.error().display();
        auto reader = RuvaReader::open(*path);
        ASSERT_TRUE(reader.has_value());
        auto docs = read_ruva_documents(*reader);
        ASSERT_TRUE(docs.has_value());
        EXPECT_EQ(*(*docs)[0].chunks, expected) << mask << " " << n;
      }
    }
  }
}

// A file small enough to go out in one piece comes with its image, which is
// the file as it lies on disk; a larger one comes without and is still whole.
// Its directory, gone since an earlier write, is made again.
TEST(RuvaWriter, AFileWrittenInOnePieceComesWithItsImage) {
  TempDir tmp;
  const std::string dir = tmp / "out";
  for (const std::size_t n : {1, 300, 4000, 50000}) {
    SCOPED_TRACE(n);
    std::filesystem::remove_all(dir);
    std::vector<std::uint64_t> fps(n);
    for (std::size_t i = 0; i < n; ++i) fps[i] = (i * 2654435761u) % 100003;
    auto written = write_ruva_file_and_image({fps, "img", dir, ".rbixb", n, n});
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto reader = RuvaReader::open(written->path);
    ASSERT_TRUE(reader.has_value());
    auto docs = read_ruva_documents(*reader);
    ASSERT_TRUE(docs.has_value());
    EXPECT_EQ((*docs)[0].chunks->size(), std::min<std::size_t>(n, 100003));
    if (n <= 4000) {
      ASSERT_TRUE(written->image.has_value());
    } else {
      EXPECT_FALSE(written->image.has_value());
      continue;
    }
    const auto& image = *written->image;
    EXPECT_EQ(image.bytes, read_file(written->path));
    struct stat on_disk;
    ASSERT_EQ(::stat(written->path.c_str(), &on_disk), 0);
    EXPECT_EQ(image.status.st_dev, on_disk.st_dev);
    EXPECT_EQ(image.status.st_ino, on_disk.st_ino);
    EXPECT_EQ(image.status.st_mode, on_disk.st_mode);
    EXPECT_EQ(static_cast<std::size_t>(image.status.st_size), image.bytes.size());
  }
}

// Bytes at which two files differ; files written in different seconds
// differ in their ingestion time alone, four bytes in a row.
std::vector<std::size_t> differing(const Bytes& a, const Bytes& b) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) at.push_back(i);
  return at;
}

// A file begun before its name is known is, once named, the file written
// whole under that name: for names whose document ids take every size the
// metadata gives them (those unlike the stand-in's are written anew), lists
// sorted or not, small or past one write, new names and replaced ones. The
// directory then holds that file alone.
TEST(RuvaWriter, AFileBegunBeforeItsNameIsTheFileWrittenWhole) {
  TempDir tmp;
  std::mt19937_64 rng(8);
  const std::string stand_in(64, 'f');
  const std::string names[] = {
      std::string(64, 'f'), "0123456789abcdef" + std::string(48, '0'), "00000000ffffffff" + std::string(48, 'a'),
      "000000000000ffff" + std::string(48, 'b'), "00000000000000ff" + std::string(48, 'c'),
      "0000000000000001" + std::string(48, 'd'), "not hex", std::string(64, 'e')};
  for (const std::size_t n : {1, 5000, 50000}) {
    std::vector<std::uint64_t> fps(n);
    for (auto& fp : fps) fp = rng() % (n < 50000 ? 100000 : ~0ull);
    std::vector<std::uint64_t> sorted = fps;
    sort_unique_ids(sorted);
    for (const auto* list : {&fps, &sorted}) {
      for (const std::string& name : names) {
        for (const bool replace : {false, true}) {
          SCOPED_TRACE(::testing::Message() << n << (list == &fps ? " unsorted " : " sorted ") << name
                                            << (replace ? " replaced" : ""));
          const std::string dir = tmp / "ahead";
          const std::string whole_dir = tmp / "whole";
          std::filesystem::remove_all(dir);
          std::filesystem::remove_all(whole_dir);
          const std::string target = dir + "/" + name + "-7-9.rbixb";
          if (replace) {
            std::filesystem::create_directory(dir);
            write_file(target, {1, 2, 3});
          }
          auto ahead = RuvaFileAhead::start({*list, stand_in, dir, ".rbixb", 7, 9});
          ASSERT_TRUE(ahead.has_value()) << ahead.error().display();
          auto finished = std::move(*ahead).finish({*list, name, dir, ".rbixb", 7, 9});
          ASSERT_TRUE(finished.has_value()) << finished.error().display();
          auto whole = write_ruva_file_and_image({*list, name, whole_dir, ".rbixb", 7, 9});
          ASSERT_TRUE(whole.has_value());
          EXPECT_EQ(finished->path, target);
          const Bytes got = read_file(finished->path);
          const Bytes expected = read_file(whole->path);
          ASSERT_EQ(got.size(), expected.size());
          const std::vector<std::size_t> at = differing(got, expected);
          EXPECT_TRUE(at.empty() || (at.size() <= 4 && at.back() - at.front() < 4));
          // Its image, when it comes with one, is the file.
          if (finished->image) {
            EXPECT_EQ(finished->image->bytes, got);
          }
          std::size_t entries = 0;
          for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++entries;
          EXPECT_EQ(entries, 1u);
        }
      }
    }
  }
}

TEST(RuvaWriter, AFileBegunBeforeItsNameFailsAsTheWholeWriteDoes) {
  TempDir tmp;
  write_file(tmp / "file", {1});
  const std::vector<std::uint64_t> fps = {1, 2};
  const std::string stand_in(64, 'f');
  auto ahead = RuvaFileAhead::start({fps, stand_in, tmp / "file/sub", ".rbixb", 1, 1});
  ASSERT_FALSE(ahead.has_value());
  EXPECT_EQ(ahead.error().display(), "I/O error: Not a directory (os error 20)");
  // A name that would lead elsewhere is refused, and nothing is left.
  const std::string dir = tmp / "out";
  auto begun = RuvaFileAhead::start({fps, stand_in, dir, ".rbixb", 1, 1});
  ASSERT_TRUE(begun.has_value());
  auto finished = std::move(*begun).finish({fps, "../escape", dir, ".rbixb", 1, 1});
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().display(),
            write_ruva_file({fps, "../escape", dir, ".rbixb", 1, 1}).error().display());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_FALSE(std::filesystem::exists(tmp / "escape-1-1.rbixb"));
  // No fingerprints: no file, as when written whole.
  const std::vector<std::uint64_t> none;
  auto empty = RuvaFileAhead::start({none, stand_in, tmp / "missing", ".rbixb", 0, 0});
  ASSERT_TRUE(empty.has_value());
  finished = std::move(*empty).finish({none, stand_in, tmp / "missing", ".rbixb", 0, 0});
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->path, "");
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

// Finished with a request other than the one it was begun with, but for its
// name, a file is the one that request asks for: written anew.
TEST(RuvaWriter, AFileBegunForOneRequestAndFinishedForAnotherIsWrittenAnew) {
  TempDir tmp;
  std::vector<std::uint64_t> fps(20000);
  for (std::size_t i = 0; i < fps.size(); ++i) fps[i] = i * 7;
  const std::vector<std::uint64_t> other(fps.begin(), fps.begin() + 100);
  const std::string stand_in(64, 'f');
  const std::string name = "0123456789abcdef" + std::string(48, '1');
  const std::string dir = tmp / "ahead";
  const std::string elsewhere = tmp / "elsewhere";
  const RuvaWriteRequest begun{fps, stand_in, dir, ".rbixb", 3, 4};
  const RuvaWriteRequest asked[] = {{other, name, dir, ".rbixb", 3, 4},       {fps, name, elsewhere, ".rbixb", 3, 4},
                                    {fps, name, dir, ".rbixk", 3, 4},         {fps, name, dir, ".rbixb", 5, 4},
                                    {fps, name, dir, ".rbixb", 3, 5}};
  for (const RuvaWriteRequest& request : asked) {
    SCOPED_TRACE(::testing::Message() << request.output_dir << " " << request.file_suffix << " " << request.rs_1
                                      << " " << request.rs_2 << " " << request.fingerprints.size());
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(elsewhere);
    auto ahead = RuvaFileAhead::start(begun);
    ASSERT_TRUE(ahead.has_value());
    auto finished = std::move(*ahead).finish(request);
    ASSERT_TRUE(finished.has_value()) << finished.error().display();
    const Bytes got = read_file(finished->path);
    std::filesystem::remove(finished->path);
    auto whole = write_ruva_file_and_image(request);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(finished->path, whole->path);
    const Bytes expected = read_file(whole->path);
    ASSERT_EQ(got.size(), expected.size());
    const std::vector<std::size_t> at = differing(got, expected);
    EXPECT_TRUE(at.empty() || (at.size() <= 4 && at.back() - at.front() < 4));
    // The file begun is gone with it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, request.output_dir == dir ? 1u : 0u);
  }
}

TEST(RuvaWriter, EmptyOutputDirWritesIntoTheWorkingDirectory) {
  TempDir tmp;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path);
  const std::vector<std::uint64_t> fps = {1};
  auto path = write_ruva_file({fps, "abc", "", ".rbixb", 1, 1});
  std::filesystem::current_path(old);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "abc-1-1.rbixb");
  EXPECT_TRUE(std::filesystem::exists(tmp / "abc-1-1.rbixb"));
}

TEST(RuvaWriter, FailuresAreIoAndLeaveNoFile) {
  TempDir tmp;
  write_file(tmp / "file", {1});
  const std::vector<std::uint64_t> fps = {1};
  // The output directory's parent is a regular file.
  auto path = write_ruva_file({fps, "abc", tmp / "file/sub", ".rbixb", 1, 1});
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().display(), "I/O error: Not a directory (os error 20)");

  if (::geteuid() != 0) {
    const std::string locked = tmp / "locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    path = write_ruva_file({fps, "abc", locked, ".rbixb", 1, 1});
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().display(), "I/O error: Permission denied (os error 13)");
    EXPECT_TRUE(std::filesystem::is_empty(locked));
  }
}

TEST(RuvaWriter, ConcurrentWritersOfOneNameLeaveOneValidFile) {
  TempDir tmp;
  std::vector<std::uint64_t> a(20000), b(30000);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = i * 3;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = i * 5 + 1;
  for (int round = 0; round < 20; ++round) {
    std::expected<std::string, IndexError> ra = std::string(), rb = std::string();
    std::thread ta([&] { ra = write_ruva_file({a, "same", tmp.path.string(), ".rbixb", 9, 9}); });
    std::thread tb([&] { rb = write_ruva_file({b, "same", tmp.path.string(), ".rbixb", 9, 9}); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    EXPECT_EQ(*ra, *rb);
    auto reader = RuvaReader::open(*ra);
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    auto docs = read_ruva_documents(*reader);
    ASSERT_TRUE(docs.has_value()) << docs.error().display();
    const auto n = (*docs)[0].chunks->size();
    EXPECT_TRUE(n == a.size() || n == b.size());
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 1);
}

// Whatever stands at the index file's name, a write neither blocks on it nor
// follows it: a file, a pipe or a link is replaced by the index, a directory
// fails the write, and no temporary file is left either way.
TEST(RuvaWriter, WhatStandsAtTheNameIsReplacedNotFollowed) {
  enum class Kind { Nothing, File, Pipe, Link, Directory };
  const struct {
    Kind kind;
    bool written;
  } cases[] = {{Kind::Nothing, true}, {Kind::File, true}, {Kind::Pipe, true}, {Kind::Link, true},
               {Kind::Directory, false}};
  const std::vector<std::uint64_t> fps = {4, 2};
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string target = tmp / "n-2-2.rbixb";
    const std::string linked = tmp / "linked";
    write_file(linked, {1, 2, 3});
    switch (c.kind) {
      case Kind::Nothing: break;
      case Kind::File: write_file(target, {9, 9, 9}); break;
      case Kind::Pipe: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
      case Kind::Link: std::filesystem::create_symlink(linked, target); break;
      case Kind::Directory: std::filesystem::create_directory(target); break;
    }
    auto path = write_ruva_file({fps, "n", tmp.path.string(), ".rbixb", 2, 2});
    SCOPED_TRACE(static_cast<int>(c.kind));
    ASSERT_EQ(path.has_value(), c.written);
    EXPECT_EQ(read_file(linked), (Bytes{1, 2, 3}));
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path)) {
      ++entries;
      EXPECT_FALSE(entry.path().filename().string().starts_with(".dodidod-")) << entry.path();
    }
    EXPECT_EQ(entries, 2u);
    if (!c.written) continue;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    auto reader = RuvaReader::open(*path);
    ASSERT_TRUE(reader.has_value());
    auto docs = read_ruva_documents(*reader);
    ASSERT_TRUE(docs.has_value());
    EXPECT_EQ(*(*docs)[0].chunks, (std::vector<ChunkId>{2, 4}));
  }
}

// A reader that opened the earlier file keeps reading it whole while the
// name is written again.
// The file a write replaces is let go of (its last close, which frees its
// blocks) by an idle helper when the request lends and a helper is idle, so
// the writer does not wait for the freeing: until the helper runs, the
// process still holds it, and the new file is whole at its name all the
// same. A request that does not lend, or finds no helper idle, none
// installed or a pool out of memory, lets go of it itself; a first write
// replaces nothing.
TEST(RuvaWriter, AReplacedFileIsLetGoOfByAnIdleHelperWhenTheRequestLends) {
  namespace base_utils = dodidod::base_utils;
  const auto open_fds = [] {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
  };
  // Refuses every task: no helper is idle.
  struct NoneIdle final : base_utils::HelperThreads {
    bool try_lend(std::function<void()>&) override { return false; }
  } none_idle;
  // Cannot queue the task.
  struct OutOfMemory final : base_utils::HelperThreads {
    bool try_lend(std::function<void()>&) override { throw std::bad_alloc(); }
  } out_of_memory;
  TempDir tmp;
  std::vector<std::uint64_t> fps(100'000);
  std::iota(fps.begin(), fps.end(), 1);
  const std::string dir = tmp.path.string();
  const auto write = [&](bool lend) {
    RuvaWriteRequest request{fps, "k", dir, ".rbixb", 1, 1};
    request.lend_release = lend;
    auto path = write_ruva_file(request);
    EXPECT_TRUE(path.has_value());
    return path.value_or("");
  };
  {
    dodidod::test_support::HeldHelpers held;
    base_utils::install_helper_threads(&held);
    const std::size_t fds = open_fds();
    const std::string path = write(true);
    EXPECT_EQ(held.taken(), 0u);
    EXPECT_EQ(open_fds(), fds);
    fps.push_back(fps.size() + 1);
    EXPECT_EQ(write(false), path);
    EXPECT_EQ(held.taken(), 0u);
    EXPECT_EQ(open_fds(), fds);
    fps.push_back(fps.size() + 1);
    EXPECT_EQ(write(true), path);
    EXPECT_EQ(held.taken(), 1u);
    EXPECT_EQ(open_fds(), fds + 1);  // the file replaced, held by the task
    {
      auto reader = RuvaReader::open(path);
      ASSERT_TRUE(reader.has_value());
      auto docs = read_ruva_documents(*reader);
      ASSERT_TRUE(docs.has_value());
      EXPECT_EQ(*(*docs)[0].chunks, fps);
    }
    held.release();
    EXPECT_EQ(open_fds(), fds);
    base_utils::install_helper_threads(nullptr);
  }
  for (base_utils::HelperThreads* pool : {static_cast<base_utils::HelperThreads*>(&none_idle),
                                          static_cast<base_utils::HelperThreads*>(&out_of_memory),
                                          static_cast<base_utils::HelperThreads*>(nullptr)}) {
    base_utils::install_helper_threads(pool);
    const std::size_t fds = open_fds();
    fps.push_back(fps.size() + 1);
    write(true);
    EXPECT_EQ(open_fds(), fds);
    base_utils::install_helper_threads(nullptr);
  }
}

TEST(RuvaWriter, AnOpenEarlierFileStaysReadableWhenReplaced) {
  TempDir tmp;
  std::vector<std::uint64_t> fps = {1, 2, 3};
  auto first = write_ruva_file({fps, "k", tmp.path.string(), ".rbixb", 3, 3});
  ASSERT_TRUE(first.has_value());
  const Bytes before = read_file(*first);
  std::FILE* held = std::fopen(first->c_str(), "rb");
  ASSERT_NE(held, nullptr);
  fps = {5, 6, 7, 8, 9};
  ASSERT_TRUE(write_ruva_file({fps, "k", tmp.path.string(), ".rbixb", 3, 3}).has_value());
  Bytes seen(before.size() + 16);
  seen.resize(std::fread(seen.data(), 1, seen.size(), held));
  std::fclose(held);
  EXPECT_EQ(seen, before);
  EXPECT_NE(read_file(*first), before);
}

// A new index file and one written over an earlier file get the same
// permission bits, those the process's umask leaves of rw for everyone.
TEST(RuvaWriter, NewAndReplacedFilesGetTheSamePermissions) {
  const mode_t mask = ::umask(0027);
  TempDir tmp;
  const std::vector<std::uint64_t> fps = {1};
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier);
    const std::string target = tmp / "p-1-1.rbixb";
    if (earlier) {
      write_file(target, {1});
      ::chmod(target.c_str(), 0600);
    }
    auto path = write_ruva_file({fps, "p", tmp.path.string(), ".rbixb", 1, 1});
    ASSERT_TRUE(path.has_value());
    struct stat st;
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
  ::umask(mask);
}

}  // namespace
