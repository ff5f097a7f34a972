// Path redaction, two ways.
//
// Items by path (the mode byte's bit 2 clear): arbitrary bytes and item
// paths; it must never crash, whatever it returns must parse as JSON, and it
// must refuse exactly the texts an independent JSON reader refuses (within
// its size and nesting bounds). Input layout: the mode byte picking the
// strategy, then pieces separated by NUL bytes: the JSON text, then one dotted
// item path per piece; under by_keys the first path's segments are also the
// one key group.
//
// A pipeline run (bit 2 set): the input drives a generator of JSON bodies
// with repeated, dotted, escaped and alike-read member names, JSON texts held
// in strings, lone surrogate escapes, random block cuts and a random set of
// denied texts, which the graph lookup denies; the run goes through the
// pipeline with OBO on, by_values, by_nmers (bit 0) or by_keys with groups
// of names written at every depth (bit 3). With bit 4 a JSON text held in a
// string may also lie inside containers up to and past the nesting the
// module opens (126/127/128, 511/512/513, 600), or be held up to five
// strings deep; with bit 5 the body itself lies inside 125 to 513 arrays.
// Checked against an oracle that knows only what was
// generated: no 16-byte run of a denied text (by_nmers: of its chunks) is in
// the redacted content, the content parses, every allowed text that is the
// last value of its name stays as written (by_keys: unless a group's name
// lies on its way), a body nested past what the rewrite reads comes back as
// one marker when it holds something denied, and a body holding nothing
// denied comes back byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base_utils/log.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/obo/edge_filter.hpp"
#include "streaming_core/obo/path_redaction.hpp"
#include "streaming_core/pipeline/json_processor.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

using namespace dodidod::streaming_core;
using nlohmann::json;

namespace {

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t cut = text.find(at);
    out.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 1);
  }
}

// The text with every lone surrogate escape (which Python's json reads and
// the reference reader refuses) written as \ufffd, strings told apart from
// the rest as a reader tells them.
std::string without_lone_surrogates(const std::string& text) {
  const auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > text.size()) return -1;
    long v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') in_string = false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      const long cp = hex4(i + 2);
      if (cp >= 0xD800 && cp <= 0xDBFF && text.compare(i + 6, 2, "\\u") == 0 && hex4(i + 8) >= 0xDC00 &&
          hex4(i + 8) <= 0xDFFF) {
        out.append(text, i, 12);
        i += 11;
        continue;
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        out += "\\ufffd";
        i += 5;
        continue;
      }
    }
    out.append(text, i, 2);
    ++i;
  }
  return out;
}

// 1 when the reference reader takes the text, 0 when it refuses it, -1
// when it stops at a number beyond the range of a double (which path
// redaction keeps as written).
int reference_accepts(const std::string& text) {
  try {
    (void)json::parse(without_lone_surrogates(text));
    return 1;
  } catch (const json::out_of_range&) {
    return -1;
  } catch (const json::exception&) {
    return 0;
  }
}

void items_by_path(std::uint8_t mode, std::string_view rest) {
  const auto pieces = split(rest, '\0');
  std::vector<obo::RedactionItem> items;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto path = split(pieces[i], '.');
    const std::uint64_t depth = (mode & 8) ? (mode >> 4) : path.size();
    items.push_back({std::move(path), "R" + std::to_string(i), depth});
  }
  config::RedactionStrategy strategy;
  switch (mode & 3) {
    case 0: strategy = config::RedactionStrategy::by_nmers(); break;
    case 1: strategy = config::RedactionStrategy::by_values(); break;
    default: {
      std::vector<config::KeyGroup> groups;
      if ((mode & 3) == 3 && !items.empty()) groups.push_back(config::KeyGroup{items.front().path});
      strategy = config::RedactionStrategy::by_keys(std::move(groups));
    }
  }
  const bool passes_through = strategy.kind() != config::RedactionStrategy::Kind::ByKeys && items.empty();
  auto out = obo::apply_path_redactions(pieces[0], std::move(items), strategy);
  if (out && !passes_through && reference_accepts(*out) == 0) __builtin_trap();
  if (passes_through && (!out || *out != pieces[0])) __builtin_trap();
  if (!passes_through && obo::kMaxRedactionNesting >= pipeline::container_nesting(pieces[0])) {
    const bool refused = !out && out.error().starts_with("Failed to parse JSON: ");
    const int accepted = reference_accepts(pieces[0]);
    if (accepted >= 0 && refused == (accepted == 1)) __builtin_trap();
  }
}

// ---- A pipeline run against its oracle ----------------------------------

// The generator's choices, read from the input; zeros once it runs out.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  unsigned next(unsigned below) {
    if (below <= 1) return 0;
    const unsigned byte = at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : 0;
    return byte % below;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Denied texts draw their letters from a to m, allowed ones from n to z, so
// no chunk of one is a chunk of the other. Each is long enough to be judged.
std::string pool_text(bool denied, unsigned seed) {
  const char first = denied ? 'a' : 'n';
  std::string out;
  std::uint32_t s = seed * 2654435761u + (denied ? 17u : 91u);
  while (out.size() < 110) {
    s = s * 1103515245u + 12345u;
    const unsigned word = 3 + (s >> 16) % 6;
    for (unsigned i = 0; i < word; ++i) {
      s = s * 1103515245u + 12345u;
      out += static_cast<char>(first + (s >> 16) % 13);
    }
    out += ' ';
  }
  out.resize(110);
  out.back() = first;
  return out;
}

constexpr unsigned kPool = 4;

struct Pool {
  std::vector<std::string> denied;
  std::vector<std::string> allowed;
};

const Pool& pool() {
  static const Pool p = [] {
    Pool made;
    for (unsigned i = 0; i < kPool; ++i) {
      made.denied.push_back(pool_text(true, i));
      made.allowed.push_back(pool_text(false, i));
    }
    return made;
  }();
  return p;
}

// Names that repeat, spell each other's paths, or read alike to the scanner.
const char* const kNames[] = {"a", "b", "a.b", "uu", "\\ud83d\\ude00", "\\ud83d\\ude01", "\\u0061", "k"};

// What the oracle expects: a value that must come back as written, where
// it stands (member names read as a JSON reader reads them; indices).
struct Kept {
  std::vector<std::string> path;  // a segment "\x01" passes into a JSON text held in a string
  std::string value;              // the value as a reader reads it
};

constexpr std::string_view kIntoString = "\x01";

// The name as a JSON reader reads it.
std::string read_name(const std::string& written) { return json::parse("\"" + written + "\"").get<std::string>(); }

// Containers around a JSON text held in a string: below, at and past the
// nesting the module opens.
constexpr std::size_t kContainers[] = {2, 126, 127, 128, 511, 512, 513, 600};

// Arrays around the whole body: below, at and past the nesting the rewrite
// reads.
constexpr std::size_t kWraps[] = {125, 126, 127, 510, 511, 512, 513};

// The by_keys groups of a run, of names the generator writes.
const std::vector<std::string> kGroupKeys[] = {{"a", "k"}, {"b"}};

struct Generator {
  Choices& choices;
  std::set<unsigned> denied_used;
  std::vector<Kept> kept;
  bool lone = false;  // a lone surrogate escape was written
  bool deep = false;  // JSON held in strings may nest past what is opened

  // A value as written in JSON; `path` is where it stands, `keep` whether an
  // allowed text there must stay as written.
  std::string value(int depth, std::vector<std::string>& path, bool keep) {
    const unsigned kind = choices.next(depth > 0 ? 8 : 4);
    switch (kind) {
      case 0:
      case 1: {
        const unsigned i = choices.next(kPool);
        denied_used.insert(i);
        return json(pool().denied[i]).dump();
      }
      case 2: {
        const std::string& a = pool().allowed[choices.next(kPool)];
        if (choices.next(4) == 0) {
          lone = true;
          if (keep) kept.push_back({path, "\xEF\xBF\xBD" + a});
          return "\"\\ud83d" + a + "\"";
        }
        if (keep) kept.push_back({path, a});
        return json(a).dump();
      }
      case 3: return std::to_string(choices.next(1000));
      case 4:
      case 5: return object(depth - 1, path, keep);
      case 6: {
        std::string out = "[";
        const unsigned n = 1 + choices.next(3);
        for (unsigned i = 0; i < n; ++i) {
          if (i) out += ", ";
          path.push_back(std::to_string(i));
          out += value(depth - 1, path, keep);
          path.pop_back();
        }
        return out + "]";
      }
      default: {
        // A JSON text held in a string: as it is, inside containers, or held
        // in more strings. What it holds stays as written only when the
        // string itself holds nothing denied: else the string, its own
        // value, may be judged denied as a whole.
        const unsigned shape = deep ? choices.next(3) : 0;
        const std::size_t containers = shape == 1 ? kContainers[choices.next(std::size(kContainers))] : 1;
        const unsigned levels = shape == 2 ? 1 + choices.next(5) : 1;
        Generator inner{choices, {}, {}, false, deep};
        const std::size_t outside = path.size();
        path.push_back(std::string(kIntoString));
        for (std::size_t i = 1; i < containers; ++i) path.emplace_back("0");
        for (unsigned i = 1; i < levels; ++i) {
          path.emplace_back("h");
          path.push_back(std::string(kIntoString));
        }
        std::string text = inner.object(depth - 1, path, keep);
        path.resize(outside);
        if (containers > 1) text = std::string(containers - 1, '[') + text + std::string(containers - 1, ']');
        for (unsigned i = 1; i < levels; ++i) text = json{{"h", text}}.dump();
        denied_used.insert(inner.denied_used.begin(), inner.denied_used.end());
        lone |= inner.lone;
        if (inner.denied_used.empty() && !inner.lone) kept.insert(kept.end(), inner.kept.begin(), inner.kept.end());
        return json(text).dump();
      }
    }
  }

  std::string object(int depth, std::vector<std::string>& path, bool keep) {
    const unsigned n = 1 + choices.next(5);
    std::vector<std::string> names;
    for (unsigned i = 0; i < n; ++i) names.emplace_back(kNames[choices.next(std::size(kNames))]);
    std::string out = "{";
    for (unsigned i = 0; i < n; ++i) {
      if (i) out += choices.next(2) ? ", " : ",";
      // Only the last member of a name (as a reader reads names) stays.
      bool last = true;
      for (unsigned j = i + 1; j < n; ++j) last &= read_name(names[j]) != read_name(names[i]);
      path.push_back(read_name(names[i]));
      out += "\"" + names[i] + "\": " + value(depth, path, keep && last);
      path.pop_back();
    }
    return out + "}";
  }
};

// The chunks the pipeline makes of a text as a JSON value, by nmer.
pipeline::FingerprintMap value_chunks(const std::string& text) {
  pipeline::AeChunker chunker(std::nullopt, std::nullopt);
  pipeline::FingerprintMap all;
  if (auto c = chunker.process(text)) pipeline::merge_fingerprints(all, std::move(*c));
  if (auto tail = std::move(chunker).finalize()) pipeline::merge_fingerprints(all, std::move(*tail));
  return all;
}

class Denying final : public obo::EdgeLookup {
 public:
  std::set<std::uint64_t> denied;
  bool is_api_configured() const override { return true; }
  std::expected<obo::EdgeLookupResult, backend::ApiError> lookup(std::span<const std::uint64_t> nmers) override {
    obo::EdgeLookupResult result;
    for (const std::uint64_t nmer : nmers)
      if (denied.contains(nmer)) result.nmer_to_edges[nmer] = {"denied"};
    return result;
  }
};

class Blocks final : public pipeline::BlockSource {
 public:
  explicit Blocks(std::vector<pipeline::Bytes> blocks) : blocks_(std::move(blocks)) {}
  std::expected<std::optional<pipeline::Bytes>, StreamingError> next_block() override {
    if (next_ == blocks_.size()) return std::optional<pipeline::Bytes>{};
    return std::optional<pipeline::Bytes>(std::move(blocks_[next_++]));
  }

 private:
  std::vector<pipeline::Bytes> blocks_;
  std::size_t next_ = 0;
};

// The value a kept path leads to in the output, or nothing.
const json* follow(const json& doc, const std::vector<std::string>& path, std::vector<json>& parsed) {
  const json* at = &doc;
  for (const std::string& segment : path) {
    if (segment == kIntoString) {
      if (!at->is_string()) return nullptr;
      parsed.push_back(json::parse(without_lone_surrogates(at->get<std::string>()), nullptr, false));
      if (parsed.back().is_discarded()) return nullptr;
      at = &parsed.back();
    } else if (at->is_array()) {
      const std::size_t i = std::stoul(segment);
      if (i >= at->size()) return nullptr;
      at = &(*at)[i];
    } else if (at->is_object() && at->contains(segment)) {
      at = &(*at)[segment];
    } else {
      return nullptr;
    }
  }
  return at;
}

// Says what the oracle saw, then stops the fuzzer.
[[noreturn]] void fail(const char* what, const std::string& body, const std::string& content) {
  std::fprintf(stderr, "oracle: %s\nbody: %s\ncontent: %s\n", what, body.c_str(), content.c_str());
  __builtin_trap();
}

void pipeline_run(std::uint8_t mode, std::string_view rest) {
  static const std::shared_ptr<Denying> lookup = [] {
    auto made = std::make_shared<Denying>();
    obo::set_edge_lookup(made);
    return made;
  }();
  Choices choices(rest);
  Generator g{choices, {}, {}, false, (mode & 16) != 0};
  std::vector<std::string> path;
  std::string body = choices.next(8) == 0 ? g.value(2, path, true) : g.object(3, path, true);
  // With bit 5 the body itself lies inside arrays, up to and past the
  // nesting the rewrite reads.
  if (mode & 32) {
    const std::size_t wrap = kWraps[choices.next(std::size(kWraps))];
    body = std::string(wrap, '[') + body + std::string(wrap, ']');
    for (Kept& k : g.kept) k.path.insert(k.path.begin(), wrap, "0");
  }

  // The denied texts the body holds, and others of the pool at random.
  lookup->denied.clear();
  std::vector<std::string> denied;
  for (unsigned i = 0; i < kPool; ++i) {
    if (g.denied_used.contains(i) || choices.next(3) != 0) {
      denied.push_back(pool().denied[i]);
      for (const auto& [nmer, bytes] : value_chunks(pool().denied[i])) lookup->denied.insert(nmer);
    }
  }
  std::vector<pipeline::Bytes> blocks;
  std::size_t from = 0;
  for (std::size_t at = 1; at < body.size(); ++at) {
    if (choices.next(24) != 0) continue;
    blocks.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(from), body.begin() + static_cast<std::ptrdiff_t>(at));
    from = at;
  }
  blocks.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(from), body.end());

  config::ProcessorConfig c = config::default_processor_config();
  c.ruva.enabled = false;
  c.cqf.enable_morva = false;
  c.obo.enable_obo = true;  // no database: the graph lookup decides each value
  if (!c.global) c.global.emplace();
  const bool by_keys = mode & 8;
  const bool by_nmers = !by_keys && (mode & 1);
  std::vector<config::KeyGroup> groups;
  for (const auto& keys : kGroupKeys) groups.push_back(config::KeyGroup{keys});
  c.global->redaction_strategy = by_keys    ? config::RedactionStrategy::by_keys(std::move(groups))
                                 : by_nmers ? config::RedactionStrategy::by_nmers()
                                            : config::RedactionStrategy::by_values();
  pipeline::PipelineRequest request;
  request.config = std::move(c);
  request.mime_type = "application/json";
  request.direction = "request";
  request.api_user = "fuzz-user";
  request.api_id = "fuzz-api";
  request.block_source = std::make_unique<Blocks>(std::move(blocks));
  auto out = pipeline::stream_process_core(std::move(request));
  if (!out || !out->redacted_content) fail("the run failed", body, "");
  const std::string content(out->redacted_content->begin(), out->redacted_content->end());
  // A body holding nothing denied comes back as it came, byte for byte.
  if (g.denied_used.empty() && content != body) fail("a body with nothing denied changed", body, content);

  // No run of 16 bytes of what is denied: the texts (by_nmers: their
  // chunks) are letters and blanks, written alike at every level.
  for (const std::string& d : denied) {
    std::vector<std::string> pieces{d};
    if (by_nmers) {
      pieces.clear();
      for (const auto& [nmer, bytes] : value_chunks(d)) pieces.emplace_back(bytes.begin(), bytes.end());
    }
    for (const std::string& piece : pieces)
      for (std::size_t i = 0; i + 16 <= piece.size(); ++i)
        if (content.find(std::string_view(piece).substr(i, 16)) != std::string::npos)
          fail("a denied text left in clear", body, content);
  }
  const json doc = json::parse(without_lone_surrogates(content), nullptr, false);
  if (doc.is_discarded()) fail("the content does not parse", body, content);
  // Nested past what the rewrite reads, a body with something denied is
  // one marker.
  if (!g.denied_used.empty() && pipeline::container_nesting(body) > obo::kMaxRedactionNesting) {
    if (!doc.is_string() || !doc.get<std::string>().starts_with("!-REDACTED "))
      fail("a body nested too deep to rewrite not redacted whole", body, content);
    return;
  }
  for (const Kept& k : g.kept) {
    // by_keys redacts whole key groups beside a denied value.
    const auto in_a_group = [](const std::string& step) {
      for (const auto& keys : kGroupKeys)
        if (std::find(keys.begin(), keys.end(), step) != keys.end()) return true;
      return false;
    };
    if (by_keys && std::any_of(k.path.begin(), k.path.end(), in_a_group)) continue;
    std::vector<json> parsed;
    const json* at = follow(doc, k.path, parsed);
    if (!at || !at->is_string() || at->get<std::string>() != k.value)
      fail("an allowed value, last of its name, not kept as written", body, content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 4) {
    pipeline_run(mode, rest);
  } else {
    items_by_path(mode, rest);
  }
  return 0;
}
