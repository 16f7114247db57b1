#include "internal/community/storage.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "internal/community/fold.hpp"
#include "internal/community/user_file.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/read_file.hpp"
#include "internal/platform/text.hpp"
#include "internal/system/home_fs.hpp"
#include "internal/system/user.hpp"

namespace velmoras::community {

namespace {

using nlohmann::json;

constexpr const char* kConfigDirName = "velmoras-dizezud";
constexpr const char* kJSONName = "community.json";
constexpr const char* kYAMLName = "community.yaml";
constexpr const char* kSystemFiles[] = {"/etc/velmoras-dizezud.d/community.json",
                                        "/etc/velmoras-dizezud.d/community.yaml",
                                        "/etc/velmoras-dizezud.d/community.yml"};

// A YAML scalar as the JSON value a YAML 1.2 reader gives it: quoted scalars
// are texts; plain ones may be null, a boolean or a number.
json scalarToJSON(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+' || s[0] == '.')) {
    // Numbers only decide whether a member has the wrong type, so any number
    // that JSON can read is one.
    const auto num = json::parse(s[0] == '+' ? s.substr(1) : s, nullptr, false);
    if (num.is_number()) return num;
  }
  return s;
}

// yaml-cpp shares the node an alias names, so a few bytes can stand for a
// tree of millions of nodes, or for an endless one (`x: &r [*r]`). A tree is
// taken only within these bounds, counting a node each time it is reached.
constexpr int kMaxYAMLDepth = 64;
constexpr size_t kMaxYAMLNodes = 100000;
// What is written back must be readable again.
constexpr size_t kMaxYAMLText = kUserFileLimit;

struct YAMLBudget {
  size_t nodes = 0;
  size_t text = 0;
};

bool withinBounds(const YAML::Node& n, int depth, YAMLBudget& b) {
  if (depth > kMaxYAMLDepth || ++b.nodes > kMaxYAMLNodes) return false;
  // A few bytes of layout per node, besides its tag and text.
  b.text += 4 + n.Tag().size();
  switch (n.Type()) {
    case YAML::NodeType::Map:
      for (const auto& kv : n) {
        if (!withinBounds(kv.first, depth + 1, b) || !withinBounds(kv.second, depth + 1, b)) return false;
      }
      break;
    case YAML::NodeType::Sequence:
      for (const auto& v : n) {
        if (!withinBounds(v, depth + 1, b)) return false;
      }
      break;
    case YAML::NodeType::Scalar:
      b.text += n.Scalar().size();
      break;
    default:
      break;
  }
  return b.text <= kMaxYAMLText;
}

// The YAML mapping in `content`; none when it is not one document holding a
// mapping (a save would keep only the first of several), or is past the bounds.
std::optional<YAML::Node> loadYAMLMapping(const std::string& content) {
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(content);
    YAMLBudget budget;
    if (docs.size() == 1 && docs[0].IsMap() && withinBounds(docs[0], 0, budget)) return docs[0];
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

json yamlToJSON(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json obj = json::object();
      for (const auto& kv : n) {
        const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        obj[key] = yamlToJSON(kv.second);
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& v : n) arr.push_back(yamlToJSON(v));
      return arr;
    }
    case YAML::NodeType::Scalar:
      return scalarToJSON(n);
    default:
      return nullptr;
  }
}

// The file's content as a mapping: a JSON object, else a YAML mapping.
std::optional<json> decodeMapping(const std::string& content) {
  json j = json::parse(content, nullptr, false);
  if (j.is_object()) return j;
  if (auto y = loadYAMLMapping(content)) return yamlToJSON(*y);
  return std::nullopt;
}

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The record in `section`; none when the section is not an object or a
// member has the wrong type. Member names match in any letter case.
std::optional<CommunityData> decodeRecord(const json& section) {
  if (!section.is_object()) return std::nullopt;
  CommunityData d;
  for (const auto& [key, value] : section.items()) {
    if (value.is_null()) continue;
    if (equalFold(key, "author_id") || equalFold(key, "email")) {
      if (!value.is_string()) return std::nullopt;
      (equalFold(key, "email") ? d.Email : d.AuthorID) = value.get<std::string>();
    } else if (equalFold(key, "enabled")) {
      if (!value.is_boolean()) return std::nullopt;
      d.Enabled = value.get<bool>();
    }
  }
  return d;
}

std::optional<CommunityData> loadFrom(const std::string& content) {
  const auto top = decodeMapping(content);
  if (!top) return std::nullopt;
  const json* section = nullptr;
  if (auto it = top->find("community"); it != top->end() && !it->is_null()) {
    section = &*it;
  } else if (top->contains("enabled")) {
    section = &*top;
  } else {
    return std::nullopt;
  }
  auto d = decodeRecord(*section);
  if (!d) return std::nullopt;
  if (d->AuthorID.empty()) {
    if (auto id = section->find("id"); id != section->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      d->AuthorID = platform::TrimSpace(id->get_ref<const std::string&>());
    }
  }
  if (d->AuthorID.empty() && !d->Email.empty()) d->AuthorID = ComputeAuthorID(d->Email);
  d->ArtisanToken.clear();
  return d;
}

// The record as it is stored: trimmed, the address lower-cased, no token.
CommunityData storedForm(const CommunityData& data) {
  CommunityData s;
  s.AuthorID = platform::TrimSpace(data.AuthorID);
  s.Email = TrimLower(data.Email);
  s.Enabled = data.Enabled;
  if (s.AuthorID.empty() && !s.Email.empty()) s.AuthorID = ComputeAuthorID(s.Email);
  return s;
}

std::string encodeJSON(const CommunityData& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!d.AuthorID.empty()) j["author_id"] = d.AuthorID;
  if (!d.Email.empty()) j["email"] = d.Email;
  j["enabled"] = d.Enabled;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Texts are always quoted, so an author ID of digits stays a text.
void emitRecord(YAML::Emitter& out, const CommunityData& d) {
  out << YAML::BeginMap;
  if (!d.AuthorID.empty()) out << YAML::Key << "author_id" << YAML::Value << YAML::DoubleQuoted << d.AuthorID;
  if (!d.Email.empty()) out << YAML::Key << "email" << YAML::Value << YAML::DoubleQuoted << d.Email;
  out << YAML::Key << "enabled" << YAML::Value << d.Enabled;
  out << YAML::EndMap;
}

// Emits `n` as it was read, except that a quoted text stays quoted (the
// emitter would write "123" as 123, a number for the next reader).
void emitNode(YAML::Emitter& out, const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const bool plainTag = tag.empty() || tag == "?" || tag == "!";
  if (!plainTag) {
    out << n;
    return;
  }
  switch (n.Type()) {
    case YAML::NodeType::Map:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emitNode(out, kv.first);
        out << YAML::Value;
        emitNode(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& v : n) emitNode(out, v);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      if (tag == "!") out << YAML::DoubleQuoted;
      out << n.Scalar();
      break;
    default:
      out << n;
  }
}

bool isPlainTag(const std::string& tag) { return tag.empty() || tag == "?"; }

// A key is a text or null. A mapping or a sequence as a key is what yaml-cpp
// makes of an empty explicit key ("? "), and other readers refuse such a key
// anyway.
bool isTextKey(const YAML::Node& key) { return key.IsScalar() || key.IsNull(); }

// Whether `a` and `b` are one tree: the same kinds, texts and tags, and the
// same entries in the same order, every key of `a` a text key.
bool sameTree(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  if (a.Tag() != b.Tag() && !(isPlainTag(a.Tag()) && isPlainTag(b.Tag()))) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (a.IsSequence()) {
          if (!sameTree(*x, *y)) return false;
          continue;
        }
        if (!isTextKey(x->first)) return false;
        if (!sameTree(x->first, y->first) || !sameTree(x->second, y->second)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// Whether `text` reads back as the top-level entries `entries` (in order) with
// the record `rec` under "community".
template <class Entries>
bool readsBackAs(const std::string& text, const Entries& entries, const CommunityData& rec) {
  const auto back = loadYAMLMapping(text);
  if (!back || back->size() != entries.size()) return false;
  auto it = back->begin();
  for (const auto& e : entries) {
    const YAML::Node key = it->first, value = it->second;
    ++it;
    if (!e.record) {
      if (!isTextKey(e.key) || !sameTree(e.key, key) || !sameTree(e.value, value)) return false;
      continue;
    }
    if (!key.IsScalar() || key.Scalar() != "community" || !value.IsMap()) return false;
    const auto got = decodeRecord(yamlToJSON(value));
    if (!got || got->AuthorID != rec.AuthorID || got->Email != rec.Email || got->Enabled != rec.Enabled) return false;
  }
  return true;
}

// `top` with its "community" entry set to the record, keys sorted; none when
// the emitter fails, the text is past the bound, or it does not read back as
// that tree.
std::optional<std::string> encodeYAML(const YAML::Node& top, const CommunityData& data) {
  try {
    // Nodes are never assigned (that would overwrite the node they refer
    // to): the order is sorted instead.
    struct Entry {
      std::string sortKey;
      YAML::Node key, value;
      bool record = false;
    };
    std::vector<Entry> entries;
    for (const auto& kv : top) {
      std::string sortKey = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
      if (kv.first.IsScalar() && sortKey == "community") continue;
      entries.push_back({std::move(sortKey), kv.first, kv.second});
    }
    entries.push_back({"community", YAML::Node(), YAML::Node(), true});
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, {}, [&](size_t i) -> const std::string& { return entries[i].sortKey; });

    std::vector<Entry> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(entries[i]);

    const CommunityData rec = storedForm(data);
    YAML::Emitter out;
    out.SetIndent(4);
    out << YAML::BeginMap;
    for (const Entry& e : sorted) {
      if (e.record) {
        out << YAML::Key << "community" << YAML::Value;
        emitRecord(out, rec);
      } else {
        out << YAML::Key;
        emitNode(out, e.key);
        out << YAML::Value;
        emitNode(out, e.value);
      }
    }
    out << YAML::EndMap;
    if (!out.good() || out.size() >= kMaxYAMLText) return std::nullopt;
    std::string text = out.c_str();
    text += '\n';
    if (!readsBackAs(text, sorted, rec)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string getDizezudConfigDir() { return platform::JoinPath(system::GetUserConfigDir(), kConfigDirName); }

std::string getDizezudConfigPath() { return platform::JoinPath(getDizezudConfigDir(), kJSONName); }

CommunityData LoadCommunityData() {
  const std::string dir = getDizezudConfigDir();
  const std::string paths[] = {platform::JoinPath(dir, kJSONName), platform::JoinPath(dir, kYAMLName), kSystemFiles[0],
                               kSystemFiles[1], kSystemFiles[2]};
  for (const std::string& path : paths) {
    auto content = path.starts_with(dir + "/") ? ReadUserFile(path) : platform::ReadWholeFile(path);
    if (!content) continue;
    try {
      if (auto d = loadFrom(*content)) return *d;
    } catch (const std::exception&) {
      // A file the decoders choke on is passed over like any malformed one.
    }
  }
  return {};
}

platform::Status SaveCommunityData(const CommunityData& data) {
  const std::string dir = getDizezudConfigDir();
  if (auto fd = system::OpenDirSafe(dir, /*create=*/true, 0755); !fd) return fd.error();
  const CommunityData rec = storedForm(data);
  // The user's own link to their file stays a link.
  auto jsonPath = system::UserFileTarget(platform::JoinPath(dir, kJSONName));
  if (!jsonPath) return jsonPath.error();
  const mode_t mode = system::ExistingFileMode(*jsonPath).value_or(0644);
  if (auto err = system::WriteFileAtomic(*jsonPath, encodeJSON(rec), mode)) return err;
  saveToCommunityYAML(platform::JoinPath(dir, kYAMLName), rec);
  (void)system::FixPathOwnership(dir);
  return std::nullopt;
}

void saveToCommunityYAML(const std::string& communityYamlPath, const CommunityData& data) {
  std::string target;
  std::optional<std::string> text;
  bool backup = false;
  if (auto file = system::ReadUserFile(communityYamlPath, kUserFileLimit)) {
    target = std::move(file->target);
    if (file->content) {
      if (auto old = loadYAMLMapping(*file->content)) text = encodeYAML(*old, data);
      // Whatever the user wrote there survives beside the new file.
      backup = !text && !platform::TrimSpace(*file->content).empty();
    }
  } else if (file.error().Is(system::ErrTooLarge)) {
    auto at = system::UserFileTarget(communityYamlPath);
    if (!at) return;
    target = std::move(*at);
    backup = true;
  } else {
    // Not read whole (not a plain file, or unreadable): it stays as it is.
    return;
  }
  const std::optional<mode_t> mode = system::ExistingFileMode(target);
  if (!text) text = encodeYAML(YAML::Node(YAML::NodeType::Map), data);
  if (!text) return;
  // A rename keeps the file whole, with its mode, however large it is.
  if (backup && system::RenameSafe(target, target + ".bak")) return;
  (void)system::WriteFileAtomic(target, *text, mode.value_or(0644));
}

}  // namespace velmoras::community
