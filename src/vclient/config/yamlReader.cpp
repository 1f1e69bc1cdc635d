// The YAML reader: libyaml's event parser, our own tree builder and scalar resolution.
#include <yaml.h>

#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vclient/config/yaml.hpp"
#include "vclient/strings.hpp"

namespace vclient {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// How much one document may copy through aliases, counted as one per node plus the bytes
// of its texts. Aliases nested in aliases multiply: a page of text could otherwise expand
// to more than the machine's memory.
constexpr std::size_t kMaxAliasCopy = 1'000'000;

// The deepest nesting of maps and lists a document may have. Copying, comparing and writing
// a tree go down it recursively, so a deeper one would overflow the stack.
constexpr std::size_t kMaxDepth = kYamlMaxDepth;

std::string at(const yaml_mark_t& mark, const std::string& cause) {
  return strprintf("yaml: line %zu column %zu: %s", mark.line + 1, mark.column + 1, cause.c_str());
}

std::string cstr(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// One libyaml event, freed when it goes out of scope.
struct Event {
  yaml_event_t e{};
  ~Event() { yaml_event_delete(&e); }
};

// A scalar with an explicit tag.
Value tagged_scalar(const std::string& tag, const std::string& text, const yaml_mark_t& mark) {
  if (tag == "!" || tag == std::string(kTagPrefix) + "str" ||
      tag == std::string(kTagPrefix) + "timestamp")
    return text;
  const std::string name = tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0
                               ? tag.substr(kTagPrefix.size())
                               : std::string();
  Value v = resolve_plain(text);
  const bool fits = (name == "null" && v.is_null()) || (name == "bool" && v.is_boolean()) ||
                    (name == "int" && v.is_number_integer()) ||
                    (name == "float" && (v.is_number_float() || v.is_number_integer()));
  if (fits) return name == "float" ? Value(v.get<double>()) : v;
  if (name == "null" || name == "bool" || name == "int" || name == "float")
    // The scalar stays out of the message: configuration values include keys.
    throw YamlError(at(mark, "the scalar is not a valid " + name));
  throw YamlError(at(mark, "unsupported tag " + tag));
}

void check_collection_tag(const yaml_char_t* tag, std::string_view kind, const yaml_mark_t& mark) {
  if (!tag) return;
  const std::string t = cstr(tag);
  if (t == "!" || t == std::string(kTagPrefix) + std::string(kind)) return;
  throw YamlError(at(mark, "unsupported tag " + t));
}

// Builds the tree from the event stream.
class Builder {
 public:
  Value run(std::string_view text) {
    // A byte-order mark at the start is not content (editors on some platforms add one).
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) throw YamlError("yaml: out of memory");
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    int documents = 0;
    while (true) {
      Event ev;
      if (!yaml_parser_parse(&parser, &ev.e)) {
        std::string cause = cstr(reinterpret_cast<const yaml_char_t*>(parser.problem));
        if (parser.context) cause = std::string(parser.context) + ", " + cause;
        throw YamlError(at(parser.problem_mark, cause));
      }
      const yaml_mark_t& mark = ev.e.start_mark;
      switch (ev.e.type) {
        case YAML_STREAM_END_EVENT:
          return std::move(result_);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) throw YamlError(at(mark, "expected a single document in the stream"));
          break;
        case YAML_SCALAR_EVENT:
          on_scalar(ev.e, mark);
          break;
        case YAML_ALIAS_EVENT:
          on_alias(ev.e, mark);
          break;
        case YAML_SEQUENCE_START_EVENT:
          check_collection_tag(ev.e.data.sequence_start.tag, "seq", mark);
          open(Value::array(), ev.e.data.sequence_start.anchor, mark);
          break;
        case YAML_MAPPING_START_EVENT:
          check_collection_tag(ev.e.data.mapping_start.tag, "map", mark);
          open(Value::object(), ev.e.data.mapping_start.anchor, mark);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close(mark);
          break;
        default:
          break;
      }
    }
  }

 private:
  struct Frame {
    Value node;
    std::string anchor;
    std::optional<std::string> key;  // a map's key waiting for its value
    bool merge_key = false;          // the waiting key is the merge key "<<"
    std::vector<Value> merges;       // maps to merge at the end, the one that wins first
    yaml_mark_t mark{};
  };

  void open(Value node, const yaml_char_t* anchor, const yaml_mark_t& mark) {
    if (expecting_key()) throw YamlError(at(mark, "a map or list cannot be a map key"));
    if (stack_.size() >= kMaxDepth)
      throw YamlError(at(mark, "maps and lists nested deeper than " + std::to_string(kMaxDepth) +
                                   " levels"));
    stack_.push_back(Frame{std::move(node), cstr(anchor), std::nullopt, false, {}, mark});
  }

  void close(const yaml_mark_t& mark) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.node.is_object()) apply_merges(f, mark);
    finish(std::move(f.node), f.anchor, mark);
  }

  // Entries of merged maps that the map does not set itself; earlier in `merges` wins.
  static void apply_merges(Frame& f, const yaml_mark_t& mark) {
    for (const Value& m : f.merges) {
      if (!m.is_object()) throw YamlError(at(mark, "the merge key needs a map or a list of maps"));
      for (auto it = m.begin(); it != m.end(); ++it)
        if (!f.node.contains(it.key())) f.node[it.key()] = it.value();
    }
  }

  [[nodiscard]] bool expecting_key() const {
    return !stack_.empty() && stack_.back().node.is_object() && !stack_.back().key;
  }

  void on_scalar(const yaml_event_t& e, const yaml_mark_t& mark) {
    const auto& s = e.data.scalar;
    std::string text(reinterpret_cast<const char*>(s.value), s.length);
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    if (expecting_key()) {
      Frame& f = stack_.back();
      f.merge_key = plain && !s.tag && text == "<<";
      f.key = std::move(text);
      if (s.anchor) anchors_[cstr(s.anchor)] = *f.key;
      return;
    }
    Value v;
    if (s.tag)
      v = tagged_scalar(cstr(s.tag), text, mark);
    else if (plain)
      v = resolve_plain(text);
    else
      v = std::move(text);
    finish(std::move(v), cstr(s.anchor), mark);
  }

  void on_alias(const yaml_event_t& e, const yaml_mark_t& mark) {
    const std::string name = cstr(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw YamlError(at(mark, "found undefined alias " + name));
    if (expecting_key()) {
      const Value& k = it->second;
      if (k.is_object() || k.is_array()) throw YamlError(at(mark, "a map or list cannot be a map key"));
      stack_.back().key = k.is_string() ? k.get<std::string>() : k.dump();
      stack_.back().merge_key = false;
      return;
    }
    if (!charge_copy(it->second))
      throw YamlError(at(mark, "aliases expand the document beyond " +
                                   std::to_string(kMaxAliasCopy) + " nodes and bytes"));
    finish(Value(it->second), "", mark);
  }

  // Adds the size of a copy of `v` to what the aliases have copied so far; false once that
  // passes kMaxAliasCopy (counting stops there).
  bool charge_copy(const Value& v) {
    alias_copied_ += 1 + (v.is_string() ? v.get_ref<const std::string&>().size() : 0);
    if (alias_copied_ > kMaxAliasCopy) return false;
    if (v.is_structured()) {
      for (const Value& element : v)
        if (!charge_copy(element)) return false;
    }
    return true;
  }

  // A complete node: remember its anchor and hand it to its parent.
  void finish(Value v, const std::string& anchor, const yaml_mark_t& mark) {
    if (!anchor.empty()) anchors_[anchor] = v;
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.node.is_array()) {
      parent.node.push_back(std::move(v));
      return;
    }
    if (parent.merge_key) {
      // A later "<<" of the same map wins over an earlier one; within one list of maps the
      // earlier map wins. So each new group goes in front, in its own order.
      std::vector<Value> group;
      if (v.is_array()) {
        for (auto& m : v) group.push_back(std::move(m));
      } else {
        group.push_back(std::move(v));
      }
      for (const Value& m : group)
        if (!m.is_object()) throw YamlError(at(mark, "the merge key needs a map or a list of maps"));
      parent.merges.insert(parent.merges.begin(), std::make_move_iterator(group.begin()),
                           std::make_move_iterator(group.end()));
    } else {
      parent.node[*parent.key] = std::move(v);
    }
    parent.key.reset();
    parent.merge_key = false;
  }

  std::vector<Frame> stack_;
  std::map<std::string, Value> anchors_;
  std::size_t alias_copied_ = 0;  // nodes and text bytes copied through aliases
  Value result_;
};

}  // namespace

Value yaml_load(std::string_view text) { return Builder().run(text); }

}  // namespace vclient
