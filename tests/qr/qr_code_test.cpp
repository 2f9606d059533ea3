// The QR code of a text as the page asks for it through the bridge: the smallest symbol at level
// M in the program's SVG form, and the refusals. On Linux the SVG is also drawn by a real renderer
// and read back by a real decoder, which must give back exactly the text; the Windows build, whose
// tests run under Wine where those Linux programs cannot be started, checks the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "bridge/bridge.hpp"
#include "qr_svg.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

CallOutcome ask(const std::string& args_json) {
  AppState state;
  AppEnv env;
  return run_command("qr_code", args_json, state, env);
}

std::string long_url(std::size_t length) {
  std::string url = "https://demo.zorv.example/s/";
  for (std::size_t i = 0; url.size() < length; ++i) url += "AbC123-xyz_"[i % 11];
  return url;
}

struct TextCase {
  std::string name;
  std::string text;
  int version;  // the smallest whose byte capacity at level M holds the text's UTF-8 bytes
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

const TextCase kTexts[] = {
    {"ElevenBytes", "zorv.app/AB", 1},  // 1-Q holds 11 bytes too: a level raised would show
    {"AsciiUrl", "https://demo.zorv.example/s/AbC123", 3},           // 34 bytes
    {"ChineseUrl", "https://demo.zorv.example/分享/文件?名=值", 4},  // 47 bytes
    {"ThousandCharacterUrl", long_url(1000), 26},                    // 997 fit in 25
    {"LargestThatFits", long_url(2331), 40},                         // 40-M holds 2331
};

class QrCodeOfText : public ::testing::TestWithParam<TextCase> {
 protected:
  // The call's result: the SVG document as a JSON string.
  static std::string svg_of(const std::string& text) {
    CallOutcome outcome = ask(nlohmann::json{{"text", text}}.dump());
    EXPECT_TRUE(outcome.ok) << outcome.json;
    auto svg = nlohmann::json::parse(outcome.json);
    EXPECT_TRUE(svg.is_string()) << outcome.json;
    return svg.is_string() ? svg.get<std::string>() : "";
  }
};

TEST_P(QrCodeOfText, IsTheSmallestSymbolInsideItsQuietZone) {
  const TextCase& c = GetParam();
  std::string svg = svg_of(c.text);
  auto code = read_qr_svg(svg);
  ASSERT_TRUE(code) << "not the program's SVG form: " << svg.substr(0, 400);
  const int width = 17 + 4 * c.version;
  EXPECT_EQ(code->size, width + 8);
  // Dark modules only inside the symbol, which touches its 4-module quiet zone on every side.
  int left = code->size, top = code->size, right = 0, bottom = 0;
  for (const DarkRun& run : code->runs) {
    left = std::min(left, run.x);
    top = std::min(top, run.y);
    right = std::max(right, run.x + run.length);
    bottom = std::max(bottom, run.y + 1);
  }
  EXPECT_EQ(left, 4);
  EXPECT_EQ(top, 4);
  EXPECT_EQ(right, 4 + width);
  EXPECT_EQ(bottom, 4 + width);
}

// The error correction level of the symbol, from the copy of its format information beside the
// top-left finder pattern: 0 is M, 1 L, 2 H, 3 Q.
int error_correction_level(const QrSvg& code) {
  std::set<std::pair<int, int>> dark;
  for (const DarkRun& run : code.runs)
    for (int x = run.x; x < run.x + run.length; ++x) dark.insert({x - 4, run.y - 4});
  auto bit = [&](int x, int y) { return dark.contains({x, y}) ? 1 : 0; };
  // Bits 0-5 down column 8, 6 and 7 skip the timing pattern, 8-14 along row 8 leftwards.
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= bit(8, i) << i;
  bits |= bit(8, 7) << 6 | bit(8, 8) << 7 | bit(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= bit(14 - i, 8) << i;
  return ((bits ^ 0x5412) >> 13) & 3;
}

TEST_P(QrCodeOfText, IsAtLevelMEvenWhereAHigherLevelWouldFit) {
  auto code = read_qr_svg(svg_of(GetParam().text));
  ASSERT_TRUE(code);
  EXPECT_EQ(error_correction_level(*code), 0);
}

#ifndef _WIN32
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The text a decoder reads from the SVG drawn 6 pixels a module.
std::string decoded(const std::string& svg) {
  ScratchFolder scratch;
  write_file_bytes(scratch / "code.svg", svg);
  ToolRun drawn = run_tool("/usr/bin/rsvg-convert --zoom 6 --output " +
                           quoted(scratch / "code.png") + " " + quoted(scratch / "code.svg"));
  EXPECT_TRUE(drawn.ok) << "rsvg-convert (librsvg2-bin) failed";
  // Binary: the bytes as encoded, without a guess at their character set, and nothing after them.
  ToolRun read =
      run_tool("/usr/bin/zbarimg --nodbus --quiet --raw -Sbinary " + quoted(scratch / "code.png"));
  EXPECT_TRUE(read.ok) << "zbarimg (zbar-tools) found no QR code";
  return read.out;
}

TEST_P(QrCodeOfText, DecoderReadsBackExactlyTheText) {
  EXPECT_EQ(decoded(svg_of(GetParam().text)), GetParam().text);
}
#endif

INSTANTIATE_TEST_SUITE_P(Texts, QrCodeOfText, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return info.param.name; });

struct RefusalCase {
  std::string name;
  std::string args_json;
  std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::string refusal(const std::string& reason) {
  return "invalid args `text` for command `qr_code`: " + reason;
}

const RefusalCase kRefusals[] = {
    {"EmptyText", R"({"text":""})", "nothing to encode"},
    {"OneByteOverTheLargest", nlohmann::json{{"text", long_url(2332)}}.dump(),
     "text too long for a QR code"},
    {"ThreeThousandCharacters", nlohmann::json{{"text", long_url(3000)}}.dump(),
     "text too long for a QR code"},
    {"NoText", R"({"url":"https://demo.zorv.example/s/AbC123"})",
     refusal("command qr_code missing required key text")},
    {"NumberText", R"({"text":5})", refusal("invalid type: integer `5`, expected a string")},
    {"NullText", R"({"text":null})", refusal("invalid type: null, expected a string")},
    {"ListText", R"({"text":["https://demo.zorv.example"]})",
     refusal("invalid type: sequence, expected a string")},
};

class QrCodeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QrCodeRefusal, FailsWithItsText) {
  const RefusalCase& c = GetParam();
  CallOutcome outcome = ask(c.args_json);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.json, nlohmann::json(c.error).dump());
}

INSTANTIATE_TEST_SUITE_P(Texts, QrCodeRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

}  // namespace
