#pragma once
// A record's fields, described once: for each field its JSON member name, its column and the
// member it reads and writes, in the order of the record's JSON. The JSON writer and reader
// (util/json.h), the column lists, inserts and row readers (database/pg/record_rows.h) and the
// copies between records of different layers (CopyFieldsByKey) are derived from that one list.
//
// A record type T takes part by declaring, beside the record (found by argument lookup):
//
//   constexpr auto FieldsOf(const Partition*) {
//     return std::tuple{util::Field("name", "name", &Partition::Name),
//                       util::Field("fileSystem", "file_system", &Partition::FileSystem), ...};
//   }
//
// A field with an empty key is not part of the JSON (ids, secrets, links between rows); one
// made with JsonField is not stored.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orlane::util {

// How a field departs from the plain rules (options of Field, combined with |).
enum FieldOptions : unsigned {
  FieldPlain = 0,
  // JSON: an absent optional leaves the member out instead of writing null.
  FieldOmittedWhenAbsent = 1U << 0U,
  // Rows: NULL reads as the member's empty value instead of failing (columns that a later step
  // fills, such as the refresh).
  FieldEmptyWhenNull = 1U << 1U,
  // Rows: read, never inserted; the database generates it.
  FieldGenerated = 1U << 2U,
};

// kStored tells apart, in the type, the fields that have a column (made with Field) from those
// that are part of the JSON only (made with JsonField), so that code for columns is only compiled
// for members that a column can hold.
template <class Record, class Member, bool kStored>
struct FieldOf {
  using MemberType = Member;
  static constexpr bool kHasColumn = kStored;
  std::string_view key;     // JSON member name; empty: not part of the JSON
  std::string_view column;  // column name; empty without kStored
  Member Record::*member;
  unsigned options = FieldPlain;

  constexpr bool InJson() const { return !key.empty(); }
  constexpr bool Has(FieldOptions option) const { return (options & option) != 0; }
};

// A stored field: its JSON key (empty: not part of the JSON) and its column.
template <class Record, class Member>
constexpr FieldOf<Record, Member, true> Field(std::string_view key, std::string_view column, Member Record::*member,
                                              unsigned options = FieldPlain) {
  return FieldOf<Record, Member, true>{key, column, member, options};
}

// A field that is part of the JSON only.
template <class Record, class Member>
constexpr FieldOf<Record, Member, false> JsonField(std::string_view key, Member Record::*member,
                                                   unsigned options = FieldPlain) {
  return FieldOf<Record, Member, false>{key, {}, member, options};
}

// A record that describes its fields with FieldsOf.
template <class T>
concept Described = requires(const T* record) { FieldsOf(record); };

// The field list of T (a tuple of FieldOf).
template <Described T>
constexpr auto FieldsOfRecord() {
  return FieldsOf(static_cast<const T*>(nullptr));
}

template <Described T>
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(FieldsOfRecord<T>())>;

// Calls visit(field) for each field of T, in order.
template <Described T, class Visit>
constexpr void ForEachField(Visit&& visit) {
  std::apply([&visit](const auto&... fields) { (visit(fields), ...); }, FieldsOfRecord<T>());
}

// Copies into `to` every field of `from` whose JSON key `to` describes too, with the same member
// type; the other fields of `to` keep their values. For records of different layers that carry
// the same members (an agent's answer and the stored record).
template <Described To, Described From>
void CopyFieldsByKey(const From& from, To& to) {
  ForEachField<To>([&](const auto& to_field) {
    using ToMember = typename std::decay_t<decltype(to_field)>::MemberType;
    ForEachField<From>([&](const auto& from_field) {
      using FromMember = typename std::decay_t<decltype(from_field)>::MemberType;
      if constexpr (std::is_same_v<ToMember, FromMember>) {
        if (to_field.InJson() && to_field.key == from_field.key) to.*to_field.member = from.*from_field.member;
      }
    });
  });
}

// A new To with the fields of `from` copied as CopyFieldsByKey does; the rest default.
template <Described To, Described From>
To CopiedByKey(const From& from) {
  To to{};
  CopyFieldsByKey(from, to);
  return to;
}

}  // namespace orlane::util
