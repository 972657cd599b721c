/*
 * Tests the backend configuration record and its helpers: canonical_device, which trims and
 * lowercases a device name and accepts it only if the runtime supports it; device_satisfies, which
 * matches a listed device name against a wanted one; validate_shape, which reports the first fault
 * in a fixed order of checks; and the TOML and JSON writers and the JSON reader. The reader and
 * TOML loader accept any value of the right type, and validate_shape is a separate later step. The
 * tests at the end pin down the file spellings and message spellings of the Runtime and Fallback
 * enumerations.
 */
#include "config/backend.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "config/config.hpp"

namespace kestrune::backend {
namespace {

// Accepted devices per runtime: Default takes cpu and auto; Openvino takes npu, gpu, cpu and auto;
// Cuda, Vulkan and Hip take gpu or auto, not cpu or npu. ASCII case is folded and leading or
// trailing whitespace, Unicode spaces included, is trimmed, but an inner blank, non-ASCII bytes,
// an empty name or all-blank input are refused.
TEST(CanonicalDevice, AcceptsTheRuntimesDevicesIgnoringAsciiCase) {
  struct Case {
    Runtime runtime;
    std::string device;
    std::optional<std::string> canonical;
  };
  for (const Case& c : std::vector<Case>{
           {Runtime::Default, "cpu", "cpu"},
           {Runtime::Default, "AUTO", "auto"},
           {Runtime::Default, "gpu", std::nullopt},
           {Runtime::Openvino, "Npu", "npu"},
           {Runtime::Openvino, "GPU", "gpu"},
           {Runtime::Openvino, " cpu\t", "cpu"},
           {Runtime::Openvino, "auto", "auto"},
           {Runtime::Cuda, " GPU ", "gpu"},
           {Runtime::Cuda, "cpu", std::nullopt},
           {Runtime::Vulkan, "gpu", "gpu"},
           {Runtime::Vulkan, "", std::nullopt},
           {Runtime::Hip, "\u3000auto\u2028", "auto"},
           {Runtime::Hip, "npu", std::nullopt},
           {Runtime::Openvino, "g pu", std::nullopt},
           {Runtime::Openvino, "\xc4\x9fpu", std::nullopt},
           {Runtime::Openvino, "   ", std::nullopt},
       }) {
    auto got = canonical_device(c.runtime, c.device);
    if (c.canonical) {
      ASSERT_TRUE(got) << c.device;
      EXPECT_EQ(*got, *c.canonical);
    } else {
      ASSERT_FALSE(got) << c.device;
      // The error carries the runtime and the device exactly as passed, before trimming, so
      // equality with invalid_device holds for untrimmed input too.
      EXPECT_EQ(got.error(), BackendError::invalid_device(c.runtime, c.device));
    }
  }
}

// The message quotes the device verbatim, so " Tpu " shows with both spaces, and names the runtime
// in its capitalized message form.
TEST(CanonicalDevice, ErrorShowsTheDeviceAsPassed) {
  EXPECT_EQ(canonical_device(Runtime::Default, "gpu").error().message(),
            "backend device gpu is invalid for runtime Default");
  EXPECT_EQ(canonical_device(Runtime::Vulkan, "").error().message(),
            "backend device  is invalid for runtime Vulkan");
  EXPECT_EQ(canonical_device(Runtime::Openvino, " Tpu ").error().message(),
            "backend device  Tpu  is invalid for runtime Openvino");
  EXPECT_EQ(canonical_device(Runtime::Cuda, "x").error().message(),
            "backend device x is invalid for runtime Cuda");
  EXPECT_EQ(canonical_device(Runtime::Hip, "x").error().message(),
            "backend device x is invalid for runtime Hip");
  // The member form applies the same rule to the record's own runtime and device fields.
  BackendConfig c;
  c.runtime = Runtime::Openvino;
  c.device = "Npu";
  EXPECT_EQ(*c.canonical_device(), "npu");
}

// A listed name satisfies the wanted one when it is equal, or when it starts with it followed by a
// dot, whatever follows. For example, "GPU.12" starts with "GPU" and then ".", so it matches,
// while "GPU_0" and "gpu.0" do not, since matching is case-sensitive.
TEST(DeviceSatisfies, TheSameNameOrTheNameWithAnIndex) {
  struct Case {
    std::string_view listed;
    std::string_view wanted;
    bool satisfies;
  };
  for (const Case& c : std::vector<Case>{
           {"GPU", "GPU", true},
           {"GPU.0", "GPU", true},
           {"GPU.12", "GPU", true},
           {"GPU.", "GPU", true},
           {"GPU.0.1", "GPU", true},
           {"GPU.0", "GPU.0", true},
           {"GPU.1", "GPU.0", false},
           {"GPUX", "GPU", false},
           {"GPU_0", "GPU", false},
           {"XGPU.0", "GPU", false},
           {"GP", "GPU", false},
           {"", "GPU", false},
           {"CPU", "GPU", false},
           {"gpu.0", "GPU", false},
       }) {
    EXPECT_EQ(device_satisfies(c.listed, c.wanted), c.satisfies) << c.listed << " / " << c.wanted;
  }
}

// A missing error means the record must pass validate_shape.
struct ShapeCase {
  std::string name;
  BackendConfig config;
  std::optional<std::string> error;
};

// Starts from a default record and applies the lambda, so each case states only what it changes.
BackendConfig with(auto change) {
  BackendConfig c;
  change(c);
  return c;
}

TEST(ValidateShape, ReportsTheFirstFaultInOrder) {
  const std::string threads = "backend threads must be between 1 and 64";
  const std::string device_id = "backend device_id is only valid with runtime cuda, vulkan, or hip";
  for (const ShapeCase& c : std::vector<ShapeCase>{
           {"default record", BackendConfig{}, std::nullopt},
           {"threads 0", with([](auto& c) { c.threads = 0; }), threads},
           {"threads 1", with([](auto& c) { c.threads = 1; }), std::nullopt},
           {"threads 64", with([](auto& c) { c.threads = 64; }), std::nullopt},
           {"threads 65", with([](auto& c) { c.threads = 65; }), threads},
           {"threads before device", with([](auto& c) {
              c.threads = 0;
              c.device = "tpu";
              c.device_id = 3;
            }),
            threads},
           {"openvino device_id 1", with([](auto& c) {
              c.runtime = Runtime::Openvino;
              c.device = "gpu";
              c.device_id = 1;
            }),
            device_id},
           {"default device_id 1", with([](auto& c) { c.device_id = 1; }), device_id},
           {"cuda device_id 7", with([](auto& c) {
              c.runtime = Runtime::Cuda;
              c.device = "gpu";
              c.device_id = 7;
            }),
            std::nullopt},
           {"device_id before options", with([](auto& c) {
              c.device_id = 1;
              // An empty option key is also invalid, yet the device_id fault is reported because
              // it is checked first.
              c.options = {{"", "x"}};
            }),
            device_id},
           {"good option keys", with([](auto& c) {
              // A digit may lead a key, a value may be empty, and tabs or non-ASCII bytes in a
              // value are allowed.
              c.options = {{"a1.b-c_d", "v"}, {"9x", ""}, {"Z", "tab\there \xc3\xa9"}};
            }),
            std::nullopt},
           {"empty key", with([](auto& c) {
              c.options = {{"", "v"}};
            }),
            "backend option key \"\" is invalid"},
           {"underscore first", with([](auto& c) {
              c.options = {{"_a", "v"}};
            }),
            "backend option key \"_a\" is invalid"},
           {"dot first", with([](auto& c) {
              c.options = {{".a", "v"}};
            }),
            "backend option key \".a\" is invalid"},
           {"hyphen first", with([](auto& c) {
              c.options = {{"-a", "v"}};
            }),
            "backend option key \"-a\" is invalid"},
           {"blank inside", with([](auto& c) {
              c.options = {{"a b", "v"}};
            }),
            "backend option key \"a b\" is invalid"},
           {"non-ASCII letter", with([](auto& c) {
              c.options = {{"\xc3\xa9t\xc3\xa9", "v"}};
            }),
            "backend option key \"\xc3\xa9t\xc3\xa9\" is invalid"},
           {"control in key", with([](auto& c) {
              c.options = {{"a\tb\"\x01", "v"}};
            }),
            "backend option key \"a\\tb\\\"\\u{1}\" is invalid"},
           {"carriage return value", with([](auto& c) {
              c.options = {{"key", "a\rb"}};
            }),
            "backend option \"key\" contains a newline or NUL byte"},
           {"line feed value", with([](auto& c) {
              c.options = {{"key", "a\nb"}};
            }),
            "backend option \"key\" contains a newline or NUL byte"},
           {"NUL value", with([](auto& c) {
              // The explicit length keeps the embedded NUL, which the plain literal constructor
              // would stop at.
              c.options = {{"key", std::string("a\0b", 3)}};
            }),
            "backend option \"key\" contains a newline or NUL byte"},
           {"smallest bad key wins", with([](auto& c) {
              // "_" sorts before "a c" and "b c" bytewise, so it is the first key examined and the
              // one reported.
              c.options = {{"b c", "v"}, {"a c", "v"}, {"_", "v"}};
            }),
            "backend option key \"_\" is invalid"},
           {"bad value before later bad key", with([](auto& c) {
              c.options = {{"a", "\n"}, {"b c", "v"}};
            }),
            "backend option \"a\" contains a newline or NUL byte"},
           {"key before value of the same entry", with([](auto& c) {
              c.options = {{"a c", "\n"}};
            }),
            "backend option key \"a c\" is invalid"},
           {"options before device", with([](auto& c) {
              c.device = "tpu";
              c.options = {{"a c", "v"}};
            }),
            "backend option key \"a c\" is invalid"},
           {"device last", with([](auto& c) { c.device = "tpu"; }),
            "backend device tpu is invalid for runtime Default"},
           {"kind and fallback not examined", with([](auto& c) {
              // Empty kind and library and a Cpu fallback pass, since validate_shape never looks
              // at these fields.
              c.kind = "";
              c.fallback = Fallback::Cpu;
              c.library = "";
            }),
            std::nullopt},
       }) {
    auto result = c.config.validate_shape();
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), *c.error) << c.name;
      // Converting to the general Error type renders the same text as the backend error's own
      // message.
      EXPECT_EQ(Error(result.error()).render(), *c.error) << c.name;
    } else {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only on a failed result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    }
  }
}

// The reader takes any value within the key's width; the shape check then judges it.
TEST(BackendToml, ValuesThatReadCanStillFailTheShapeCheck) {
  // 65535 fits the u16 threads field and so loads, but fails the 1 to 64 range; an unknown kind
  // loads and passes the shape check.
  struct Case {
    std::string table;
    std::optional<std::string> error;
  };
  for (const Case& c : std::vector<Case>{
           {"threads = 0", "backend threads must be between 1 and 64"},
           {"threads = 65535", "backend threads must be between 1 and 64"},
           {"runtime = \"openvino\"\ndevice_id = 1",
            "backend device_id is only valid with runtime cuda, vulkan, or hip"},
           {"runtime = \"cuda\"\ndevice = \" GPU \"\ndevice_id = 7", std::nullopt},
           {"device = \"gpu\"", "backend device gpu is invalid for runtime Default"},
           {"[backend.options]\n\"a b\" = \"x\"", "backend option key \"a b\" is invalid"},
           {"kind = \"unknown-kind\"", std::nullopt},
       }) {
    // Each row is the body of a [backend] table; a row may open a [backend.options] subtable after
    // it.
    auto config = config::Config::from_toml("[backend]\n" + c.table + "\n");
    ASSERT_TRUE(config) << c.table << ": " << config.error().render();
    auto shape = config->backend.validate_shape();
    if (c.error) {
      ASSERT_FALSE(shape) << c.table;
      EXPECT_EQ(shape.error().message(), *c.error) << c.table;
    } else {
      EXPECT_TRUE(shape) << c.table << ": " << shape.error().message();
    }
  }
}

TEST(BackendToml, DefaultRecordKeyLines) {
  // Keys are written in a fixed order with the default values; unset optional paths are left out,
  // and options go to toml_options, which writes nothing when there are none.
  auto lines = BackendConfig{}.toml_keys();
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines,
            "kind = \"audiocpp\"\nruntime = \"default\"\ndevice = \"auto\"\nthreads = 2\n"
            "fallback = \"error\"\ndevice_id = 0\nlibrary_dirs = []\n");
  EXPECT_EQ(BackendConfig{}.toml_options(), "");
}

TEST(BackendJson, DefaultRecordTexts) {
  // to_json writes fields in declaration order, with unset optional paths as null and no spaces;
  // sorting a to_json_value result before the compact writer gives the alphabetical order instead.
  EXPECT_EQ(*BackendConfig{}.to_json(),
            "{\"kind\":\"audiocpp\",\"runtime\":\"default\",\"device\":\"auto\",\"threads\":2,"
            "\"fallback\":\"error\",\"device_id\":0,\"library_dirs\":[],\"library\":null,"
            "\"openvino_library\":null,\"openvino_plugins\":null,\"options\":{}}");
  json::Value value = *BackendConfig{}.to_json_value();
  value.sort_keys();
  EXPECT_EQ(*json::write_compact(value),
            "{\"device\":\"auto\",\"device_id\":0,\"fallback\":\"error\",\"kind\":\"audiocpp\","
            "\"library\":null,\"library_dirs\":[],\"openvino_library\":null,"
            "\"openvino_plugins\":null,\"options\":{},\"runtime\":\"default\",\"threads\":2}");
}

// Values survive unchanged: an untrimmed device, the largest 32-bit device_id, paths with spaces,
// and options holding a tab; openvino_library stays unset and comes back unset.
TEST(BackendJson, RoundTrip) {
  BackendConfig c;
  c.kind = "supertonic";
  c.runtime = Runtime::Hip;
  c.device = " GPU";
  c.threads = 64;
  c.fallback = Fallback::Cpu;
  c.device_id = 4294967295u;
  c.library_dirs = {"/a", "b c"};
  c.library = "/lib/libaudiocpp.so";
  c.openvino_plugins = "/p/plugins.xml";
  c.options = {{"b", "2"}, {"a", "1\t"}};
  auto text = c.to_json();
  ASSERT_TRUE(text);
  auto back = BackendConfig::from_json_text(*text);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, c);
}

// One bad path among good ones fails both the JSON and the TOML writer with the same message.
TEST(BackendJson, NonUtf8PathIsRefused) {
  BackendConfig c;
  c.library_dirs = {"/ok", "/bad\xff"};
  EXPECT_EQ(c.to_json().error().render(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(c.toml_keys().error().render(), "path contains invalid UTF-8 characters");
}

// The reader allows surrounding whitespace, fills missing fields with defaults and does no shape
// check (threads 0 reads). Errors carry a position: in {"runtime":"CUDA"}, the value's closing
// quote is column 17, and in {"threads":70000} the last digit is column 16. Enum names must match
// exactly and in lowercase; unknown, duplicate or wrongly typed fields and trailing text are
// refused.
TEST(BackendJson, ReaderRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  for (const Case& c : std::vector<Case>{
           {"{}", ""},
           {"  {\"threads\":0,\"device_id\":9,\"library\":null}  \n", ""},
           {"{\"runtime\":\"CUDA\"}",
            "unknown variant `CUDA`, expected one of `default`, `openvino`, `cuda`, `vulkan`, "
            "`hip` at line 1 column 17"},
           {"{\"fallback\":\"gpu\"}",
            "unknown variant `gpu`, expected `error` or `cpu` at line 1 column 17"},
           {"{\"runtime\":0}",
            "invalid type: integer `0`, expected enum Runtime at line 1 column 12"},
           {"{\"threads\":70000}",
            "invalid value: integer `70000`, expected u16 at line 1 column 16"},
           {"{\"threads\":-1}", "invalid value: integer `-1`, expected u16 at line 1 column 13"},
           {"{\"thread\":4}",
            "unknown field `thread`, expected one of `kind`, `runtime`, `device`, `threads`, "
            "`fallback`, `device_id`, `library_dirs`, `library`, `openvino_library`, "
            "`openvino_plugins`, `options` at line 1 column 9"},
           {"{\"kind\":\"a\",\"kind\":\"b\"}", "duplicate field `kind` at line 1 column 18"},
           {"{\"library\":1}",
            "invalid type: integer `1`, expected path string at line 1 column 12"},
           {"{\"library_dirs\":[1]}",
            "invalid type: integer `1`, expected path string at line 1 column 18"},
           {"{\"options\":{\"a\":1}}",
            "invalid type: integer `1`, expected a string at line 1 column 17"},
           {"[]", "invalid type: sequence, expected struct BackendConfig at line 1 column 2"},
           {"{} x", "trailing characters at line 1 column 4"},
       }) {
    auto r = BackendConfig::from_json_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().render();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().render(), c.error) << c.text;
    }
  }
}

// name gives the lowercase spelling used in files, message_name the capitalized spelling used in
// errors; lookups by name are case-sensitive.
TEST(Enumerations, NamesInFilesAndMessages) {
  EXPECT_EQ(name(Runtime::Openvino), "openvino");
  EXPECT_EQ(message_name(Runtime::Openvino), "Openvino");
  EXPECT_EQ(name(Fallback::Cpu), "cpu");
  EXPECT_EQ(runtime_from_name("hip"), Runtime::Hip);
  EXPECT_EQ(runtime_from_name("HIP"), std::nullopt);
  EXPECT_EQ(fallback_from_name("error"), Fallback::Error);
}

}  // namespace
}  // namespace kestrune::backend
