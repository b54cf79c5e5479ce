/*
 * Checks the quick chunk scanner in two ways: against a table of payloads with known answers, and
 * against the full decoder over randomly edited events. The scanner may answer kChunk, kNotChunk
 * or kUnsure, and the last hands the payload to the full parser, so the tests hold it to being
 * right only when it decides. A decided answer covers the verdict and both output strings, content
 * and reason.
 */
#include "inference/chunk_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "inference/sse.h"

namespace veldrin::inference {
namespace {

struct Case {
  const char* payload;
  ChunkScan want;
  // Rows that leave out content or reason still check them: both must then come back empty.
  const char* content = "";
  const char* reason = "";
};

TEST(ScanChunkEvent, Cases) {
  // A kNotChunk row expects empty strings even if text was already read. In the row with choices
  // {"delta":{"content":"a"}} and 7, the first choice holds "a", but the 7 spoils the event, so
  // content must end as "" and not "a".
  const Case cases[] = {
      // The shapes servers send.
      {R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}]})",
       ChunkScan::kChunk, "Hi"},
      {R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"total_tokens":5.5}})",
       ChunkScan::kChunk, "", "stop"},
      {R"({"choices":[],"usage":{"total_tokens":5}})", ChunkScan::kNotChunk},
      {R"({"choices":[null]})", ChunkScan::kChunk},
      {R"({"choices":[{"delta":null,"finish_reason":null}]})", ChunkScan::kChunk},
      {R"({"choices":[{"delta":{"content":null}}]})", ChunkScan::kChunk},
      // Only the first choice counts, but every one must be shaped as a choice.
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"x"}]})", ChunkScan::kChunk,
       "a"},
      {R"({"choices":[{"delta":{"content":"a"}},7]})", ChunkScan::kNotChunk},
      {R"({"choices":[{"delta":{"content":7}}]})", ChunkScan::kNotChunk},
      {R"({"choices":[{"delta":"text"}]})", ChunkScan::kNotChunk},
      {R"({"choices":[{"finish_reason":1}]})", ChunkScan::kNotChunk},
      {R"({"choices":{"delta":{}}})", ChunkScan::kNotChunk},
      {R"({"id":1})", ChunkScan::kNotChunk},
      {"{}", ChunkScan::kNotChunk},
      // Escapes are decoded, surrogate pairs included.
      {R"({"choices":[{"delta":{"content":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"}}]})", ChunkScan::kChunk,
       "a\"b\\c/d\n\t\xC3\xA9\xF0\x9F\x98\x80"},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}}]}", ChunkScan::kChunk,
       "\xE4\xBD\xA0\xE5\xA5\xBD"},
      // Everything else is the full parser's to judge.
      {R"({"error":{"message":"boom"}})", ChunkScan::kUnsure},
      {R"({"Error":null,"choices":[]})", ChunkScan::kUnsure},
      {R"({"Choices":[{"delta":{"content":"x"}}]})", ChunkScan::kUnsure},
      {R"({"choices":[{"Delta":{"content":"x"}}]})", ChunkScan::kUnsure},
      {R"({"choices":[{"delta":{"CONTENT":"x"}}]})", ChunkScan::kUnsure},
      {R"({"choices":[],"choices":[{"delta":{"content":"x"}}]})", ChunkScan::kUnsure},
      {R"({"choices":[{"delta":{"content":"x","content":"y"}}]})", ChunkScan::kUnsure},
      {R"({"cho\u0069ces":[{"delta":{"content":"x"}}]})", ChunkScan::kUnsure},
      {R"({"choices":[{"delta":{"content":"\ud83d"}}]})", ChunkScan::kUnsure},
      {R"({"choices":[{"delta":{"content":"\ude00"}}]})", ChunkScan::kUnsure},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}", ChunkScan::kUnsure},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}", ChunkScan::kUnsure},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", ChunkScan::kUnsure},
      {R"({"n":1e400,"choices":[]})", ChunkScan::kUnsure},
      {R"({"n":01,"choices":[]})", ChunkScan::kUnsure},
      {R"({"choices":[]} x)", ChunkScan::kUnsure},
      {R"({"choices":[{"delta":{"content":"x"}}])", ChunkScan::kUnsure},
      {R"([{"choices":[]}])", ChunkScan::kUnsure},
      {"", ChunkScan::kUnsure},
  };
  for (const auto& c : cases) {
    // Both strings start non-empty so that a scan which decides without writing or clearing them
    // fails the comparisons below.
    std::string content = "stale", reason = "stale";
    EXPECT_EQ(scanChunkEvent(c.payload, content, reason), c.want) << c.payload;
    // After kUnsure the outputs carry no promise, so they are not compared.
    if (c.want == ChunkScan::kUnsure) continue;
    EXPECT_EQ(content, c.content) << c.payload;
    EXPECT_EQ(reason, c.reason) << c.payload;
  }
}

TEST(ScanChunkEvent, DeepNestingIsLeftToTheFullParser) {
  // The payload is well-formed, with 200 arrays inside the outer object, so the nesting is what
  // must make the scan give up.
  std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"choices":[]})";
  std::string content, reason;
  EXPECT_EQ(scanChunkEvent(deep, content, reason), ChunkScan::kUnsure);
}

// Wherever the scan gives an answer it is the full parser's answer, over mutations of real events.
TEST(ScanChunkEvent, AgreesWithTheFullParser) {
  // The last seed is an ordinary literal so that \xE4\xBD\xA0 becomes raw UTF-8 bytes, while the
  // doubled backslashes keep the surrogate pair as JSON escapes.
  const std::vector<std::string> seeds = {
      R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":"Hello, w\u00f6rld \"q\""},"finish_reason":null}]})",
      R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"a":[1,2.5,-3,true,false,null,{"b":"c"}]}})",
      R"({"choices":[null,{"delta":{"content":"b"}}],"x":{"y":{"z":[[]]}}})",
      "{\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD\xA0\\ud83d\\ude00\"}}]}",
  };
  // Mixes JSON punctuation, escape and number characters, pieces of UTF-8 and a control byte. The
  // capital E can also turn a key into a case variant, such as choicEs.
  const std::string alphabet = "{}[]\":,\\ u0123abcdefnlrt-.eE\xC3\xA9\xED\xFF\x01";
  // The fixed seed, with plain remainders instead of library distributions, gives the same
  // payloads on every run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  size_t decided = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string p = seeds[i % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !p.empty(); ++e) {
      size_t at = rng() % p.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: p[at] = c; break;
        case 1: p.erase(at, 1); break;
        // Since at is below the size, an insertion lands before an existing byte and never after
        // the last one.
        default: p.insert(p.begin() + static_cast<long>(at), c); break;
      }
    }
    std::string sc, sr, fc, fr, detail;
    ChunkScan got = scanChunkEvent(p, sc, sr);
    EventKind want = decodeEventFully(p, fc, fr, detail);
    if (got == ChunkScan::kUnsure) continue;
    ++decided;
    // This lets kNotChunk pair with any other kind from the full parser; the next check then rules
    // out kServerError, which the scan must leave as kUnsure.
    ASSERT_EQ(got == ChunkScan::kChunk, want == EventKind::kChunk) << p;
    ASSERT_NE(want, EventKind::kServerError) << p;
    ASSERT_EQ(sc, fc) << p;
    ASSERT_EQ(sr, fr) << p;
  }
  // At least 1001 of the 20000 payloads must get a decision, otherwise a scan that always said
  // kUnsure would pass.
  EXPECT_GT(decided, 1000u);  // the comparison must not be vacuous
}

}  // namespace
}  // namespace veldrin::inference
