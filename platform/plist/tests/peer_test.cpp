// Cross-checks against Python's plistlib, an independent implementation, in
// both directions: we read what plistlib writes, and plistlib reads what we
// write (and for XML, our bytes must equal plistlib's own output).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "python_peer.hpp"
#include "test_support.hpp"
#include "test_paths.hpp"

namespace {

using namespace plist_test;
namespace fs = std::filesystem;

const fs::path script = fs::path(tov_test::source_dir()) / "platform/plist/tests/plist_peer.py";

// Binary mode keeps line ends as they are. A file that cannot be opened gives empty bytes here, so
// the problem surfaces later as a parse failure in the calling test.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return to_bytes(s);
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs the peer script; returns its exit status and collects its output.
int run_peer(const std::string& command, const fs::path& dir, std::string& output) {
  auto r = tov_test::run_peer(script.string(), {command, dir.string()}, tov_test::Stderr::collect);
  // Appends rather than replaces, so text already in `output` survives.
  output += r.text();
  return r.status;
}

// Rebuilds a Value from a JSON description in which "t" names the kind. Integers, real bits and
// data travel as strings, because JSON numbers and text could not carry them exactly. Arrays and
// dictionaries recurse.
Value from_description(const nlohmann::json& d) {
  const auto t = d.at("t").get<std::string>();
  if (t == "bool") return Value(d.at("v").get<bool>());
  if (t == "int") {
    auto s = d.at("v").get<std::string>();
    // The sign picks the type: negatives go through the signed parser, all others through the
    // unsigned one, since a value such as 18446744073709551615 would make stoll throw.
    if (s.starts_with('-')) return Value(std::stoll(s));
    return Value(static_cast<std::uint64_t>(std::stoull(s)));
  }
  // The hex digits are the raw bits of the double, so NaN, infinities and -0.0 arrive unchanged;
  // 3ff8000000000000 becomes 1.5.
  if (t == "real") return Value(std::bit_cast<double>(std::stoull(d.at("bits").get<std::string>(), nullptr, 16)));
  if (t == "str") return Value(d.at("v").get<std::string>());
  if (t == "data") {
    auto hex = d.at("hex").get<std::string>();
    Bytes b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      b.push_back(static_cast<std::byte>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return Value(std::move(b));
  }
  // Microseconds become seconds: 1500000 gives 1.5.
  if (t == "date") return Value(Date{static_cast<double>(d.at("us").get<std::int64_t>()) / 1e6});
  if (t == "uid") return Value(Uid{static_cast<std::uint64_t>(std::stoull(d.at("v").get<std::string>()))});
  if (t == "array") {
    Array a;
    for (const auto& e : d.at("v")) a.push_back(from_description(e));
    return Value(std::move(a));
  }
  if (t == "dict") {
    Dictionary dict;
    // Entries are [key, value] pairs in a JSON array, which keeps the order that diff later
    // compares.
    for (const auto& e : d.at("v")) dict.insert(e.at(0).get<std::string>(), from_description(e.at(1)));
    return Value(std::move(dict));
  }
  ADD_FAILURE() << "unknown description kind " << t;
  return Value();
}

Value load_description(const fs::path& p) {
  std::ifstream in(p);
  return from_description(nlohmann::json::parse(in));
}

// Searches the whole tree, because one UID at any depth is enough to rule out the XML comparison.
bool contains_uid(const Value& v) {
  if (v.kind() == Kind::uid) return true;
  if (const auto* a = v.as_array()) {
    for (const auto& e : *a) {
      if (contains_uid(e)) return true;
    }
  }
  if (const auto* d = v.as_dict()) {
    for (const auto& e : *d) {
      if (contains_uid(e.value)) return true;
    }
  }
  return false;
}

class PlistlibPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on `dir_` and
    // `cases_` being filled.
    if (!tov_test::python_available()) GTEST_SKIP() << "no /usr/bin/python3: the plistlib cross-check cannot run";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A directory per test name, emptied first, so neither the other test nor an earlier run
    // leaves files that would be picked up as cases.
    dir_ = fs::path(tov_test::binary_dir()) / "plist_peer" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string output;
    ASSERT_EQ(run_peer("make", dir_, output), 0) << output;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      auto name = entry.path().filename().string();
      // A case has up to three descriptions: name.json, name.bin.json and name.xml.json. Just the
      // plain one names the case, so the other two are filtered out; the 5 removed below is the
      // length of ".json".
      if (name.ends_with(".json") && !name.ends_with(".xml.json") && !name.ends_with(".bin.json")) {
        cases_.push_back(name.substr(0, name.size() - 5));
      }
    }
    // Directory order is unspecified; sorting makes runs repeatable.
    std::sort(cases_.begin(), cases_.end());
    // Without a minimum, an empty directory would let both loops pass having compared nothing.
    ASSERT_GT(cases_.size(), 20u);
  }

  fs::path dir_;
  std::vector<std::string> cases_;
};

TEST_F(PlistlibPeer, ReadsWhatPlistlibWrites) {
  for (const auto& name : cases_) {
    SCOPED_TRACE(name);
    const Value expected = load_description(dir_ / (name + ".bin.json"));

    auto bin = read_file(dir_ / (name + ".py.bin"));
    auto from_bin = parse_binary(bin);
    ASSERT_TRUE(from_bin) << from_bin.error().describe();
    EXPECT_EQ(diff(expected, *from_bin), "");
    // The same bytes again through format detection, which must choose the binary reader.
    auto detected = parse(bin);
    ASSERT_TRUE(detected);
    EXPECT_EQ(diff(expected, *detected), "");

    // Cases without an XML file are passed over. Those with one have their own expected value,
    // kept apart from the binary one.
    if (fs::exists(dir_ / (name + ".py.xml"))) {
      const Value xml_expected = load_description(dir_ / (name + ".xml.json"));
      auto xml = read_file(dir_ / (name + ".py.xml"));
      auto from_xml = parse(xml);
      ASSERT_TRUE(from_xml) << from_xml.error().describe();
      EXPECT_EQ(diff(xml_expected, *from_xml), "");
    }
  }
}

TEST_F(PlistlibPeer, PlistlibReadsWhatWeWrite) {
  for (const auto& name : cases_) {
    SCOPED_TRACE(name);
    const Value value = load_description(dir_ / (name + ".json"));
    auto bin = to_binary(value);
    ASSERT_TRUE(bin) << bin.error().describe();
    write_file(dir_ / (name + ".cpp.bin"), *bin);
    // plistlib has no XML form for UIDs (we write Apple's CF$UID dictionary).
    if (!contains_uid(value)) {
      auto xml = to_xml(value);
      ASSERT_TRUE(xml) << xml.error().describe();
      write_file(dir_ / (name + ".cpp.xml"), *xml);
    }
  }
  std::string output;
  // Runs once, after the loop has written the files for all cases; the script's output is the
  // failure message.
  EXPECT_EQ(run_peer("check", dir_, output), 0) << output;
}

}  // namespace
