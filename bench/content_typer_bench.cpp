// The content typer's byte layer on 64 MiB of JSON text: decompress_layer per
// kind against a bare decoding loop of the same library, and decode_charset
// against a plain copy of the bytes. Prints each time ratio and, measured in a
// forked child, the memory each call added at its peak.
//
//   content_typer_bench [MiB]

#include <bzlib.h>
#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "content_typer/charset.hpp"
#include "content_typer/decompressor.hpp"

using namespace dodidod::content_typer;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds `size` bytes of JSON-like records from a fixed seed, so every run and both calls in main
// get the same sequence of records. Records are appended whole until the size is reached, then the
// string is cut to exactly `size`, so it usually ends partway through a record.
std::string json_text(std::size_t size, bool non_ascii) {
  std::mt19937_64 rng(42);
  static const char* kNames[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
  // Every non-ASCII letter here is a two-byte UTF-8 sequence for a code point below U+0100, which
  // the windows-1252 conversion in main depends on.
  static const char* kAccented[] = {"Zoë Ångström", "José Núñez", "Åsa Öberg", "Gérard Lefèvre", "Søren Ærø",
                                    "Jürgen Müller"};
  std::string out = "[\n";
  while (out.size() < size) {
    const auto id = rng() % 1000000;
    out += "  {\"id\": " + std::to_string(id) + ", \"name\": \"" +
           (non_ascii ? kAccented : kNames)[rng() % 6] + "\", \"score\": " + std::to_string(rng() % 1000) +
           "." + std::to_string(rng() % 100) + ", \"tags\": [\"t" + std::to_string(rng() % 50) +
           "\", \"u" + std::to_string(rng() % 20) + "\"], \"active\": " + (rng() % 2 ? "true" : "false") +
           "},\n";
  }
  out.resize(size);
  return out;
}

// Returns the number after a /proc/self/status field such as "VmRSS:", in kB. The +1 skips the
// character after the field name, and strtol skips the remaining spaces. Returns -1 if no line
// starts with the field.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  return -1;
}

// Memory the call adds at its peak, in MiB, from a forked child.
double peak_mib(const std::function<void()>& f) {
  // The pipe is made before fork so that parent and child share both ends. The child's only way to
  // report back is to write one double.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  // The child runs the call in its own copy of the process. It reports the high-water mark minus
  // the resident set taken just before the call, in MiB. _exit leaves without running destructors
  // or atexit handlers on the copied state.
  if (pid == 0) {
    const long before = status_kib("VmRSS:");
    f();
    const double added = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    if (write(fds[1], &added, sizeof added) != sizeof added) _exit(1);
    _exit(0);
  }
  double added = -1;
  // Blocks until the child writes. If the child dies first, the read comes up short and the result
  // stays -1.
  if (read(fds[0], &added, sizeof added) != sizeof added) added = -1;
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  return added;
}

// Compresses with each library's one-shot API into a buffer sized by that library's bound, so that
// a single call finishes, then shrinks the buffer to the bytes written. None gives an empty
// buffer.
Bytes compress(CompressionKind kind, const std::string& text) {
  Bytes out;
  switch (kind) {
    case CompressionKind::Gzip: {
      z_stream z{};
      // A window-bits value of 15+16 asks zlib for a gzip wrapper rather than a raw zlib stream.
      deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      out.resize(deflateBound(&z, text.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z.avail_in = static_cast<uInt>(text.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      break;
    }
    case CompressionKind::Bzip2: {
      // `len` goes in as the buffer's capacity and comes back as the compressed size. The bound is
      // the text plus 1% plus 600 bytes.
      unsigned len = static_cast<unsigned>(text.size() + text.size() / 100 + 600);
      out.resize(len);
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, const_cast<char*>(text.data()),
                               static_cast<unsigned>(text.size()), 9, 0, 0);
      out.resize(len);
      break;
    }
    case CompressionKind::Xz: {
      out.resize(lzma_stream_buffer_bound(text.size()));
      std::size_t pos = 0;
      lzma_easy_buffer_encode(3, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                              text.size(), out.data(), &pos, out.size());
      out.resize(pos);
      break;
    }
    case CompressionKind::Zstd:
      out.resize(ZSTD_compressBound(text.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
      break;
    case CompressionKind::None: break;
  }
  return out;
}

// The library's own decoding straight into a buffer of the known size.
void bare_decode(CompressionKind kind, const Bytes& in, std::uint8_t* out, std::size_t out_size) {
  // The output size is known to equal the original text, so every library decodes in one call.
  // Only xz reports failure here; for the other kinds, the caller's memcmp decides whether the
  // bytes came out right.
  switch (kind) {
    case CompressionKind::Gzip: {
      z_stream z{};
      inflateInit2(&z, 15 + 16);
      z.next_in = const_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = out;
      z.avail_out = static_cast<uInt>(out_size);
      inflate(&z, Z_FINISH);
      inflateEnd(&z);
      break;
    }
    case CompressionKind::Bzip2: {
      unsigned len = static_cast<unsigned>(out_size);
      BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &len,
                                 const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                 static_cast<unsigned>(in.size()), 0, 0);
      break;
    }
    case CompressionKind::Xz: {
      // A memory limit of UINT64_MAX places no limit on the xz decoder.
      std::uint64_t limit = UINT64_MAX;
      std::size_t in_pos = 0, out_pos = 0;
      if (lzma_stream_buffer_decode(&limit, 0, nullptr, in.data(), &in_pos, in.size(), out, &out_pos,
                                    out_size) != LZMA_OK)
        std::printf("bare xz decoding failed\n");
      break;
    }
    case CompressionKind::Zstd: ZSTD_decompress(out, out_size, in.data(), in.size()); break;
    case CompressionKind::None: break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The optional argument is a size in MiB; shifting by 20 turns it into bytes, so the default of
  // 64 gives 67108864.
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t size = mib << 20;
  const std::string text = json_text(size, false);
  const double out_mib = static_cast<double>(size) / (1 << 20);
  ContentTyperConfig config = default_content_typer_config();
  config.max_expansion_ratio = 1e6;  // JSON compresses past the default ratio
  // With the cap at twice the text size, a correct decompression never reaches the limit.
  config.max_output_size = size * 2;

  std::printf("%zu MiB of JSON text\n\n%-6s %10s %10s %8s %9s %12s\n", mib, "kind", "bare ms", "layer ms", "ratio",
              "peak MiB", "output+MiB");
  for (CompressionKind kind : {CompressionKind::Gzip, CompressionKind::Bzip2, CompressionKind::Xz, CompressionKind::Zstd}) {
    // Compression happens once per kind, outside the timed runs.
    const Bytes packed = compress(kind, text);
    // The bare loop, too, writes into fresh memory of its own.
    bool same = false;
    // The memcmp runs inside the timed lambda, so the bare time also includes one full comparison
    // pass.
    const double bare = bench_timing::best_seconds(3, [&] {
      std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
      bare_decode(kind, packed, out.get(), size);
      same = std::memcmp(out.get(), text.data(), size) == 0;
    });
    if (!same) std::printf("bare decoding differs!\n");
    std::size_t got = 0;
    const double layer = bench_timing::best_seconds(3, [&] {
      auto out = decompress_layer(packed, kind, config);
      got = out ? out->size() : 0;
    });
    if (got != size) std::printf("decompress_layer failed!\n");
    // Memory is measured in a forked child, away from the timing runs. The last column subtracts
    // the output's own size, leaving what the layer used beyond its result.
    const double peak = peak_mib([&] { auto out = decompress_layer(packed, kind, config); });
    std::printf("%-6s %10.1f %10.1f %8.3f %9.1f %12.1f\n", compression_kind_text(kind)->data(), bare * 1e3,
                layer * 1e3, layer / bare, peak, peak - out_mib);
  }

  const std::string accented = json_text(size, true);
  std::string latin;  // the accented text in windows-1252, with no label
  // Converts the accented text to single bytes. A lead byte below 0x80 is copied as is; otherwise
  // the two-byte sequence is decoded, e.g. C3 A9 gives (0x03<<6)|0x29 = 0xE9. Code points of 0x100
  // or more would become '?', but the accented names produce none.
  for (std::size_t i = 0; i < accented.size();) {
    const auto c = static_cast<unsigned char>(accented[i]);
    if (c < 0x80) {
      latin += accented[i++];
    } else {
      const unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(accented[i + 1]) & 0x3F);
      latin += static_cast<char>(cp < 0x100 ? cp : '?');
      i += 2;
    }
  }
  // Views the string's bytes as uint8_t without copying them.
  const auto span_of = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::printf("\n%-26s %10s %10s %8s %9s\n", "decode_charset", "copy ms", "decode ms", "ratio", "peak MiB");
  struct Case {
    const char* name;
    const std::string* bytes;
    std::optional<std::string_view> label;
    const char* expect;
  };
  // Unlabelled windows-1252 bytes are expected to come back as iso-8859-1. Only with the label
  // present is windows-1252 expected.
  const Case cases[] = {
      {"ASCII UTF-8, no label", &text, std::nullopt, "utf-8"},
      {"accented UTF-8, no label", &accented, std::nullopt, "utf-8"},
      {"accented UTF-8, utf-8", &accented, "utf-8", "utf-8"},
      {"windows-1252, no label", &latin, std::nullopt, "iso-8859-1"},
      {"windows-1252, labelled", &latin, "windows-1252", "windows-1252"},
  };
  for (const Case& c : cases) {
    // A plain copy is the baseline for the ratio. The emptiness check reads the copy, which gives
    // the copy an observable use.
    const double copy = bench_timing::best_seconds(3, [&] {
      std::string out(*c.bytes);
      if (out.empty()) std::abort();
    });
    std::string charset;
    // The charset from the last run is kept so it can be checked after timing.
    const double decode = bench_timing::best_seconds(3, [&] { charset = decode_charset(span_of(*c.bytes), c.label).charset; });
    if (charset != c.expect) std::printf("unexpected charset %s\n", charset.c_str());
    const double peak = peak_mib([&] { auto d = decode_charset(span_of(*c.bytes), c.label); });
    std::printf("%-26s %10.1f %10.1f %8.2f %9.1f\n", c.name, copy * 1e3, decode * 1e3, decode / copy, peak);
  }
  return 0;
}
