// The one JSON reader and writer of the agent.
//
// Reading binds a document onto a record through the record's field table: keys match without
// regard to letter case (an exact match first), in document order so a later key wins; unknown keys
// are ignored; a missing key or null leaves the field as it was; a value of the wrong JSON type is
// an error. Integers accept only whole numbers without fraction or exponent within the 64-bit
// range.
//
// Documents come from outside (request bodies, platform answers, broker messages, config.json), so
// reading costs time linear in the input and memory proportionate to it, and a document nested
// deeper than 64 levels or holding more than 100 000 values fails like any other binding error.
//
//   struct AppInfo {
//     std::string Version;
//     static void JsonFields(util::json::Fields<AppInfo>& f) {
//       f.Text("version", &AppInfo::Version);
//     }
//   };
//   AppInfo info;
//   util::Status st = util::json::Decode(text, &info);
//
// Writing is compact, map keys in ascending byte order, record fields in declaration order, with
// <, >, &, U+2028 and U+2029 escaped; invalid UTF-8 is replaced and never throws.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace util::json {

using Json = nlohmann::json;                 // maps sorted by key bytes
using OrderedJson = nlohmann::ordered_json;  // document order kept

enum class Mode {
  kStrict,   // the first error fails the whole document
  kLenient,  // a wrongly typed value is skipped, the rest still applies, the result reports failure
};

template <class T>
class Fields;

// What one document may cost. Values are counted whole: every scalar and every container, the
// document itself included; object keys are not values. Depth counts the containers open at once.
struct Limits {
  size_t maxDepth = 64;
  size_t maxValues = 100000;
};

namespace internal {

std::string TypeName(const OrderedJson& v);
Status TypeError(const OrderedJson& v, std::string_view key, std::string_view want);
bool KeyEquals(std::string_view a, std::string_view b);  // ASCII case-insensitive
// With keep_duplicates every occurrence of a key stays in its object, in document order, so that
// binding can apply them one after the other; such a value is only fit for iterating items().
// Without it a repeated key keeps its first position and takes its last value.
Status ParseDocument(std::string_view text, OrderedJson* doc, bool keep_duplicates = false,
                     const Limits& limits = {});
std::string Escape(std::string dumped);

template <class T>
struct Field {
  std::string key;
  std::function<Status(const OrderedJson&, T&, Mode)> read;
  std::function<void(const T&, OrderedJson&)> write;
};

template <class T>
Status DecodeObject(const OrderedJson& v, T& out, Mode mode, std::string_view name);

template <class T>
OrderedJson EncodeObject(const T& record);

}  // namespace internal

// The field table of record T, built once by T::JsonFields.
template <class T>
class Fields {
 public:
  void Text(std::string key, std::string T::*member) {
    add(
        key,
        [member, key](const OrderedJson& v, T& out, Mode) {
          if (!v.is_string()) return internal::TypeError(v, key, "string");
          out.*member = v.get<std::string>();
          return Status::OK();
        },
        [member, key](const T& in, OrderedJson& j) { j[key] = in.*member; });
  }

  void Int(std::string key, long long T::*member) {
    add(
        key,
        [member, key](const OrderedJson& v, T& out, Mode) {
          if (v.is_number_integer() && !v.is_number_unsigned()) {
            out.*member = v.get<long long>();
            return Status::OK();
          }
          if (v.is_number_unsigned() &&
              v.get<unsigned long long>() <= static_cast<unsigned long long>(INT64_MAX)) {
            out.*member = static_cast<long long>(v.get<unsigned long long>());
            return Status::OK();
          }
          return internal::TypeError(v, key, "int64");
        },
        [member, key](const T& in, OrderedJson& j) { j[key] = in.*member; });
  }

  template <class U>
  void Object(std::string key, U T::*member) {
    add(
        key,
        [member, key](const OrderedJson& v, T& out, Mode mode) {
          return internal::DecodeObject(v, out.*member, mode, key);
        },
        [member, key](const T& in, OrderedJson& j) {
          j[key] = internal::EncodeObject(in.*member);
        });
  }

  template <class U>
  void List(std::string key, std::vector<U> T::*member) {
    add(
        key,
        [member, key](const OrderedJson& v, T& out, Mode mode) {
          if (!v.is_array()) return internal::TypeError(v, key, "array");
          std::vector<U> items;
          items.reserve(v.size());
          Status first;
          for (const auto& e : v) {
            U item{};
            Status st = internal::DecodeObject(e, item, mode, key);
            if (!st.ok()) {
              if (mode == Mode::kStrict) return st;
              if (first.ok()) first = st;
            }
            items.push_back(std::move(item));
          }
          out.*member = std::move(items);
          return first;
        },
        [member, key](const T& in, OrderedJson& j) {
          OrderedJson arr = OrderedJson::array();
          for (const auto& e : in.*member) arr.push_back(internal::EncodeObject(e));
          j[key] = std::move(arr);
        });
  }

  const std::vector<internal::Field<T>>& All() const { return fields_; }

  static const Fields<T>& Of() {
    static const Fields<T> kTable = [] {
      Fields<T> f;
      T::JsonFields(f);
      return f;
    }();
    return kTable;
  }

 private:
  void add(const std::string& key, decltype(internal::Field<T>::read) read,
           decltype(internal::Field<T>::write) write) {
    fields_.push_back({key, std::move(read), std::move(write)});
  }

  std::vector<internal::Field<T>> fields_;
};

namespace internal {

template <class T>
Status DecodeObject(const OrderedJson& v, T& out, Mode mode, std::string_view name) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, name, "object");
  const auto& fields = Fields<T>::Of().All();
  Status first;
  for (const auto& [key, value] : v.items()) {
    const Field<T>* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (KeyEquals(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || value.is_null()) continue;
    Status st = match->read(value, out, mode);
    if (!st.ok()) {
      if (mode == Mode::kStrict) return st;
      if (first.ok()) first = st;
    }
  }
  return first;
}

template <class T>
OrderedJson EncodeObject(const T& record) {
  OrderedJson j = OrderedJson::object();
  for (const auto& f : Fields<T>::Of().All()) f.write(record, j);
  return j;
}

}  // namespace internal

// Parses text and binds it onto *out. A document that does not parse, or whose top level is neither
// an object nor null, applies nothing.
template <class T>
Status Decode(std::string_view text, T* out, Mode mode = Mode::kStrict, const Limits& limits = {}) {
  OrderedJson doc;
  Status st = internal::ParseDocument(text, &doc, /*keep_duplicates=*/true, limits);
  if (!st.ok()) return st;
  if (!doc.is_object() && !doc.is_null()) return internal::TypeError(doc, "", "object");
  return internal::DecodeObject(doc, *out, mode, "");
}

// The message of a Decode error without the value it quotes: "json: cannot unmarshal number into
// field tokenkey of type string". For records whose values may be secrets, where the message
// reaches a log or a page.
std::string ErrorWithoutValue(const Status& st);

// Parses text as one JSON value (white space around it allowed). Object members keep document
// order; a repeated key keeps the position of its first occurrence and the value of its last.
// Invalid UTF-8 and unpaired UTF-16 surrogate escapes in strings become U+FFFD.
Status Parse(std::string_view text, OrderedJson* doc, const Limits& limits = {});

// Parses text as a JSON array of texts into *out; null gives an empty list. Any other value, or an
// element that is not a text, fails the whole document as a record binding does ("json: cannot
// unmarshal number 1 into value of type string").
Status DecodeStrings(std::string_view text, std::vector<std::string>* out,
                     const Limits& limits = {});

// Writes a value by the writing rules.
std::string Dump(const Json& value);
std::string Dump(const OrderedJson& value);

// Writes a record: its fields in declaration order.
template <class T>
std::string Encode(const T& record) {
  return Dump(internal::EncodeObject(record));
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string SanitizeUtf8(std::string_view text);

}  // namespace util::json
