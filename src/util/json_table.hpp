#pragma once
// A long list answer in the page bridge's table form: the same records as a JSON array of
// objects, written column by column, so that no member name is repeated per record and the values
// that recur (a workspace's id, a tag's id, a user name, false, null) are written once. The page's
// bridge layer turns it back into the array of objects (members in column order) before any
// caller sees it; the text is about a third of the array's, which is what the page pays for most
// (the hand-over of the answer's text, then parsing it).
//
//   #{"rows":N,"cols":[COLUMN,...]}      a '#' first: no JSON text begins with one
//   ["name","v",[v0,v1,...]]             each record's own value
//   ["name","d",[s0,s1,...],[i0,i1,...]] record k's value is s[i_k]; each s is a string, number,
//                                        true, false or null, never an array or object
//   ["name","l",[s0,s1,...],[[i,...],...]] record k's value is the array of s[i] for its list
//
//   std::string out;
//   JsonTableWriter t(out, rows.size());
//   t.values("id", rows, [](JsonWriter& w, const Row& r) { w.value(r.id); });
//   t.shared("teamId", rows, [](JsonWriter& w, const Row& r) { w.value(r.team_id); });
//   t.shared_lists("tagIds", rows, [](const Row& r) -> const std::vector<std::string>& { return r.tags; });
//   t.finish();
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json_writer.hpp"

namespace bc {

// The first character of a table-form answer.
inline constexpr char kJsonTableMark = '#';

class JsonTableWriter {
public:
  JsonTableWriter(std::string& out, std::size_t rows) : out_(out) {
    out_.push_back(kJsonTableMark);
    out_ += "{\"rows\":";
    append_index(rows);
    out_ += ",\"cols\":[";
  }

  // A column of each record's own value, written by write(JsonWriter&, const Record&).
  template <class Records, class Write>
  JsonTableWriter& values(std::string_view name, const Records& records, Write write) {
    begin_column(name, "v");
    JsonWriter w(out_);
    w.begin_array();
    for (const auto& r : records) write(w, r);
    w.end_array();
    out_.push_back(']');
    return *this;
  }

  // A column of recurring values: write(JsonWriter&, const Record&) writes one scalar (a string,
  // number, boolean or null) per record.
  template <class Records, class Write>
  JsonTableWriter& shared(std::string_view name, const Records& records, Write write) {
    begin_column(name, "d");
    Dictionary dict;
    std::string indices;
    indices.reserve(std::size(records) * 3);
    bool first = true;
    for (const auto& r : records) {
      dict.scratch.clear();
      JsonWriter w(dict.scratch);
      write(w, r);
      if (!first) indices.push_back(',');
      first = false;
      append_index(indices, dict.intern());
    }
    out_ += dict.text;
    out_ += "],[";
    out_ += indices;
    out_ += "]]";
    return *this;
  }

  // A column of lists of recurring strings: list(const Record&) gives the record's strings.
  template <class Records, class List>
  JsonTableWriter& shared_lists(std::string_view name, const Records& records, List list) {
    begin_column(name, "l");
    Dictionary dict;
    std::string lists;
    lists.reserve(std::size(records) * 8);
    bool first = true;
    for (const auto& r : records) {
      if (!first) lists.push_back(',');
      first = false;
      lists.push_back('[');
      bool first_item = true;
      for (const auto& s : list(r)) {
        dict.scratch.clear();
        append_json_string(dict.scratch, s);
        if (!first_item) lists.push_back(',');
        first_item = false;
        append_index(lists, dict.intern());
      }
      lists.push_back(']');
    }
    out_ += dict.text;
    out_ += "],[";
    out_ += lists;
    out_ += "]]";
    return *this;
  }

  void finish() { out_ += "]}"; }

private:
  // Distinct values by their JSON text, in order of first use: `text` is the dictionary's array
  // so far, without its opening bracket.
  struct Dictionary {
    std::unordered_map<std::string, std::size_t> index;
    std::string text;
    std::string scratch;  // the value being looked up
    std::size_t intern() {
      auto [it, added] = index.try_emplace(scratch, index.size());
      if (added) {
        if (it->second) text.push_back(',');
        text += scratch;
      }
      return it->second;
    }
  };

  void begin_column(std::string_view name, std::string_view kind) {
    if (columns_++) out_.push_back(',');
    out_.push_back('[');
    append_json_string(out_, name);
    out_ += ",\"";
    out_ += kind;
    out_ += "\",";
    if (kind != "v") out_.push_back('[');
  }

  void append_index(std::size_t n) { append_index(out_, n); }
  static void append_index(std::string& out, std::size_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
  }

  std::string& out_;
  std::size_t columns_ = 0;
};

}  // namespace bc
