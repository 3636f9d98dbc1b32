/*
 * Exercises the JSON helpers that turn response text into models and back. toModel decodes, and on
 * each failure writes one console line with the type name, the reason and a redacted copy of the
 * input. redactedForLog masks card and secret fields, and parseJson refuses documents nested
 * deeper than kMaxJsonDepth. toJson, toDictionary and basse64ToBaseURL report failure through an
 * empty result. LogCapture collects the console lines of each check.
 */
#include "support/sandbox_fixture.hpp"

#include <velmora/payloads/authority_info.hpp>
#include <velmora/payloads/json_extension.hpp>
#include <velmora/payloads/meta.hpp>
#include <velmora/platform/crypto.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A model with a field named "secret". "id" is an int64, so a string id makes decoding fail and
// puts the document in the log.
struct WithSecret {
  std::string secret;
  std::int64_t id = 0;
  static constexpr std::string_view typeName = "WithSecret";
  // Maps each JSON key to the member it fills. typeName is the name that starts the failure line.
  static constexpr auto fields() {
    return std::tuple{payloads::field("secret", &WithSecret::secret), payloads::field("id", &WithSecret::id)};
  }
};

TEST(JsonHelpers, ToModelLogsOneLineOnFailureAndNothingForAbsentText) {
  testing::LogCapture log;
  // Absent text is not an error: there is no result and nothing is logged.
  EXPECT_FALSE(toModel<Meta>(std::optional<std::string>()));
  EXPECT_TRUE(log.lines().empty());

  // An empty object lacks Meta's required "code", so decoding fails. The line ends with the input
  // after " , value : ".
  EXPECT_FALSE(toModel<Meta>(std::optional<std::string>("{}")));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], StartsWith("Meta decode json catch : "));
  EXPECT_THAT(log.lines()[0], HasSubstr(" , value : {}"));

  // Byte vectors are accepted as well as strings. These ten bytes are the text {"code":7}.
  const auto meta = toModel<Meta>(std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'{', '"', 'c', 'o', 'd', 'e', '"', ':', '7', '}'}));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->code, 7);
  // Text that does not parse also logs, which brings the count to two, one line per failed call.
  EXPECT_FALSE(toModel<Meta>(std::optional<std::string>("not json")));
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(JsonHelpers, DecodeFailureLinesNameThePlaceInTheDocument) {
  // A shared prefix that stops inside the payment_methods array. Each case appends a second
  // method, so a bad field there is reported at index 1.
  const std::string data = R"("data":{"amount":1,"description":"d","type":"t","merchant_info":{"avatar":"a","name":"n"},
      "tracing_key":"k","payment_methods":[{"provider":"p","status":"s","icon":"i","title":"t","description":"d"},)";
  // Reasons give a dotted path with array indices. The number 3 stands where a string is expected,
  // an empty meta lacks "code", 1.5 does not fit the int64 field, and a top-level array is
  // reported at "(root)".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"meta":{"code":1},)" + data + R"({"provider":"p","status":"s","icon":3,"title":"t","description":"d"}]}})",
       R"(typeMismatch at "data.payment_methods[1].icon": expected string, found number)"},
      {R"({"meta":{},)" + data + R"({"provider":"p","status":"s","icon":"i","title":"t","description":"d"}]}})",
       R"(keyNotFound "code" at "meta")"},
      {R"({"meta":{"code":1.5},)" + data + R"({"provider":"p","status":"s","icon":"i","title":"t","description":"d"}]}})",
       R"(dataCorrupted at "meta.code": 1.5 does not fit int64)"},
      {"[]", R"x(typeMismatch at "(root)": expected object, found array)x"},
  };
  for (const auto& [document, reason] : cases) {
    testing::LogCapture log;
    EXPECT_FALSE(toModel<AuthorityInfo>(std::optional<std::string>(document)));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], StartsWith("AuthorityInfo decode json catch : " + reason + " , value : "));
  }
}

TEST(JsonHelpers, DecodeFailureLinesNeverShowCardData) {
  testing::LogCapture log;
  // The string id makes decoding fail. The logged copy must still hide the secret, pan, cvv2 and
  // pin values, and it keeps the harmless id.
  EXPECT_FALSE(toModel<WithSecret>(std::optional<std::string>(
      R"({"secret":"K3y-0f-Th3-Paym3nt!","id":"x","pan":"6037991234567890","nested":{"cvv2":"123","pin":98765}})")));
  ASSERT_EQ(log.lines().size(), 1u);
  // The cvv2 value is searched for with its closing quote, so the same digits elsewhere do not
  // match.
  for (const auto* secret : {"K3y-0f-Th3-Paym3nt!", "6037991234567890", "123\"", "98765"}) {
    EXPECT_THAT(log.lines()[0], Not(HasSubstr(secret)));
  }
  EXPECT_THAT(log.lines()[0], HasSubstr("\"id\":\"x\""));
}

TEST(JsonHelpers, RedactionHidesSecretKeysInAnyCaseAtAnyDepthArraysIncluded) {
  const auto redacted = [](std::string_view text) { return redactedForLog(platform::crypto::bytes(text)); };
  // Keys match whatever their case or separator (PAN, Card_Pan, cardPan, card-pan), and matches
  // are found inside arrays and nested objects. A masked value becomes the string "***" even when
  // it was a number, array or object. Output keys come out sorted by byte, as the fourth case
  // shows. "panel" is kept because only whole key names match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"PAN":"6037991122334455","id":"x"})", R"({"PAN":"***","id":"x"})"},
      {R"({"a":{"b":[{"Card_Pan":"6037991122334455"},{"cardPan":1}]}})", R"({"a":{"b":[{"Card_Pan":"***"},{"cardPan":"***"}]}})"},
      {R"({"cvv2":["123","456"],"pin":{"value":"1234"}})", R"({"cvv2":"***","pin":"***"})"},
      {R"({"expire_month":"12","EXPIRE_YEAR":"06","token":"T1","card_hash":"h","otp":"https://o/","Password":123456,"Secret":"k"})",
       R"({"EXPIRE_YEAR":"***","Password":"***","Secret":"***","card_hash":"***","expire_month":"***","otp":"***","token":"***"})"},
      {R"([{"request":{"card-pan":"6037991122334455"}}])", R"([{"request":{"card-pan":"***"}}])"},
      {R"({"amount":1000,"message":"ok","panel":"kept"})", R"({"amount":1000,"message":"ok","panel":"kept"})"},
  };
  for (const auto& [document, expected] : cases) EXPECT_EQ(redacted(document), expected) << document;
}

TEST(JsonHelpers, ABodyThatIsNotJsonIsNeverShownOnlyItsLength) {
  testing::LogCapture log;
  // Text that is not JSON is never echoed, only its length: these 35 bytes are reported as "(not
  // JSON, 35 bytes)". Parsing fails at the first byte.
  const std::string body = "declined: 6037991122334455 cvv2=123";
  EXPECT_FALSE(toModel<Meta>(std::optional<std::string>(body)));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Meta decode json catch : dataCorrupted: not valid JSON (at byte 1) , value : "
                                                  "(not JSON, 35 bytes)"});
}

TEST(JsonHelpers, DocumentsNestedTooDeeplyAreRefusedWhenParsed) {
  // Builds depth openers, then "1", then depth closers. Depth 2 with "[" gives "[[1]]".
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // 25,000 levels: valid JSON that a recursive walk could not survive.
  for (const auto& deep : {nested(25'000, "[", "]"), nested(25'000, R"({"pan":)", "}")}) {
    testing::LogCapture log;
    // The second form nests objects under the key "pan", so a redacting walk would meet a secret
    // key at every level.
    EXPECT_FALSE(toModel<Meta>(std::optional<std::string>(deep)));
    ASSERT_EQ(log.lines().size(), 1u);
    // The depth check runs while parsing, so toModel, toDictionary, redactedForLog and parseJson
    // all refuse the same document. The log shows only its byte count.
    EXPECT_THAT(log.lines()[0], StartsWith("Meta decode json catch : dataCorrupted: the document is nested deeper than 256 levels"));
    EXPECT_THAT(log.lines()[0], HasSubstr("(not JSON, " + std::to_string(deep.size()) + " bytes)"));
    EXPECT_FALSE(toDictionary(deep));
    EXPECT_THAT(redactedForLog(platform::crypto::bytes(deep)), StartsWith("(not JSON"));
    EXPECT_THROW(parseJson(deep), JsonTooDeepError);
  }
  // The limit itself is allowed; brackets inside strings do not count.
  EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth, "[", "]")));
  EXPECT_THROW(parseJson(nested(kMaxJsonDepth + 1, "[", "]")), JsonTooDeepError);
  // A thousand '[' inside a string value, closed by an escaped quote, are text and add no depth.
  EXPECT_TRUE(toDictionary(R"({"a":")" + std::string(1000, '[') + R"(\"[{"})"));
}

TEST(JsonHelpers, ToJsonEncodesAndLogsWhatCannotBeEncoded) {
  testing::LogCapture log;
  // An absent optional field is left out of the encoded object instead of being written as null.
  EXPECT_EQ(nlohmann::json::parse(toJson(Meta{3, std::nullopt}).value()), nlohmann::json({{"code", 3}}));
  // The bytes C3 28 are not valid UTF-8, so encoding fails, returns nothing and logs one line.
  EXPECT_FALSE(toJson(Meta{3, std::string("\xC3\x28")}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], StartsWith("exception : "));
}

TEST(JsonHelpers, ToDictionaryAcceptsOnlyObjects) {
  testing::LogCapture log;
  EXPECT_EQ(toDictionary(R"({"a":1})"), nlohmann::json({{"a", 1}}));
  // Valid JSON that is not an object gives no result and does not log. Only text that does not
  // parse logs the generic line.
  EXPECT_FALSE(toDictionary("[1,2]"));
  EXPECT_FALSE(toDictionary("\"text\""));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(toDictionary("{oops"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Something went wrong"});
}

std::string base64(std::string_view text) { return platform::crypto::base64Encode(platform::crypto::bytes(text)); }

TEST(JsonHelpers, Base64AddressDocument) {
  const std::string doc = R"({"base_url":"https://pay.example/r/"})";  // 37 bytes: Base64 ends in "=="
  auto unpadded = base64(doc);
  ASSERT_TRUE(unpadded.ends_with("=="));
  // Removes both '=' so the text is 50 characters, which is not a multiple of four.
  unpadded.resize(unpadded.size() - 2);

  struct Case {
    std::string name, text;
    std::optional<std::string> expected;
    bool logs;
  };
  // An object whose values are all strings and that has base_url gives the address. Line breaks
  // and stray characters in the Base64 are skipped. An array, a missing base_url, or any value
  // that is not a string give no result and no log. Text that is not JSON, a bare JSON string,
  // non-Base64 input and empty input give an empty string and log an "exception : " line.
  const std::vector<Case> cases = {
      {"padded", base64(doc), "https://pay.example/r/", false},
      {"padding removed", unpadded, "https://pay.example/r/", false},
      {"line breaks and junk inside", unpadded.substr(0, 10) + "\r\n%" + unpadded.substr(10), "https://pay.example/r/", false},
      {"one '=' of padding", base64(R"({"base_url":"ab"})"), "ab", false},
      {"array", base64(R"(["https://pay.example/"])"), std::nullopt, false},
      {"no base_url", base64(R"({"url":"x"})"), std::nullopt, false},
      {"a value that is not a string", base64(R"({"base_url":"x","port":443})"), std::nullopt, false},
      {"not JSON", base64("hello there"), std::string(""), true},
      {"a bare JSON string", base64(R"("https://x/")"), std::string(""), true},
      {"not Base64 at all", "%%%%", std::string(""), true},
      {"empty", "", std::string(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the log check to that one call.
    testing::LogCapture log;
    EXPECT_EQ(basse64ToBaseURL(c.text), c.expected);
    EXPECT_EQ(log.contains("exception : "), c.logs);
  }
}

}  // namespace
}  // namespace velmora
