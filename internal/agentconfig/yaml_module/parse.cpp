// The YAML module: parsing on yaml-cpp. Loaded by yaml_value.cpp on the
// first parse; exports only tavrin_yaml_module().

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "internal/agentconfig/yaml_module_table.h"

namespace tavrin::agentconfig {

namespace {

using Type = YamlValue::Type;
using detail::resolve_plain;

// Aliases share nodes in the parser but are copied here; this bounds what a
// small file of nested aliases can expand to.
constexpr size_t kMaxNodes = 1'000'000;
constexpr const char* kTooManyNodes = "yaml: document expands to too many nodes";

// Counts, from the parser's events, the nodes convert() would visit: every
// node once per path to it, map keys not counted. Each anchored node's size
// is kept, so an alias costs one lookup instead of a walk of its copy. An
// alias to a node still open (a cycle) expands without end.
class NodeCounter : public YAML::EventHandler {
 public:
  bool over() const { return over_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    leaf(anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = sizes_.find(anchor);
    child(it == sizes_.end() ? kMaxNodes + 1 : it->second);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({anchor, false, false, 1});
  }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back({anchor, true, false, 1});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    bool map;
    bool at_value;  // in a map: the next child is a value, not a key
    size_t size;
  };

  static size_t add(size_t a, size_t b) { return std::min(a + b, kMaxNodes + 1); }

  void leaf(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
    child(1);
  }
  void close() {
    Open done = open_.back();
    open_.pop_back();
    if (done.anchor != YAML::NullAnchor) sizes_[done.anchor] = done.size;
    child(done.size);
  }
  void child(size_t size) {
    if (open_.empty()) {
      total_ = add(total_, size);
    } else {
      Open& parent = open_.back();
      const bool counted = !parent.map || parent.at_value;
      if (parent.map) parent.at_value = !parent.at_value;
      if (counted) parent.size = add(parent.size, size);
    }
    if (total_ > kMaxNodes || (!open_.empty() && open_.back().size > kMaxNodes)) over_ = true;
  }

  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, size_t> sizes_;
  size_t total_ = 0;
  bool over_ = false;
};

base::Result<YamlValue> convert(const YAML::Node& node, size_t& count) {
  if (++count > kMaxNodes) return base::error(kTooManyNodes);
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return YamlValue{};
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return YamlValue::string(node.Scalar());
      YamlValue v = resolve_plain(node.Scalar());
      if (tag == "tag:yaml.org,2002:null" && v.type != Type::kNull) {
        return YamlValue::string(node.Scalar());
      }
      return v;
    }
    case YAML::NodeType::Sequence: {
      YamlValue out = YamlValue::sequence();
      for (const auto& item : node) {
        auto v = convert(item, count);
        if (!v) return v;
        out.seq.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      YamlValue out = YamlValue::mapping();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) {
          return base::error("yaml: mapping keys must be scalars");
        }
        std::string key = kv.first.IsNull() ? "" : kv.first.Scalar();
        auto v = convert(kv.second, count);
        if (!v) return v;
        out.set(key, std::move(*v));
      }
      return out;
    }
  }
  return YamlValue{};
}

base::Result<YamlValue> module_parse(std::string_view text) {
  try {
    // Counted first, so a refusal costs no copy of the expanded tree.
    {
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      NodeCounter counter;
      parser.HandleNextDocument(counter);
      if (counter.over()) return base::error(kTooManyNodes);
    }
    YAML::Node node = YAML::Load(std::string(text));
    size_t count = 0;
    return convert(node, count);
  } catch (const YAML::Exception& e) {
    std::string msg = e.what();
    if (msg.starts_with("yaml-cpp: ")) msg = msg.substr(10);
    return base::error("yaml: " + msg);
  }
}

base::Result<std::vector<YamlValue>> module_parse_all(std::string_view text) {
  try {
    // The bound holds for all documents together.
    {
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      NodeCounter counter;
      while (parser.HandleNextDocument(counter)) {
        if (counter.over()) return base::error(kTooManyNodes);
      }
      if (counter.over()) return base::error(kTooManyNodes);
    }
    std::vector<YamlValue> out;
    size_t count = 0;
    for (const YAML::Node& node : YAML::LoadAll(std::string(text))) {
      auto v = convert(node, count);
      if (!v) return base::error(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  } catch (const YAML::Exception& e) {
    std::string msg = e.what();
    if (msg.starts_with("yaml-cpp: ")) msg = msg.substr(10);
    return base::error("yaml: " + msg);
  }
}

}  // namespace

}  // namespace tavrin::agentconfig

extern "C" __attribute__((visibility("default"))) const tavrin::base::ModuleHeader*
tavrin_yaml_module() {
  using namespace tavrin::agentconfig;
  static const detail::YamlModuleTable table = {
      {sizeof(detail::YamlModuleTable), detail::kYamlModuleBuild},
      &module_parse,
      &module_parse_all,
  };
  return &table.header;
}
