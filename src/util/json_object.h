#pragma once
// Readers of described records (util/fields.h) that refuse what is not a JSON object with the
// text "json: cannot unmarshal <kind> into object", for the bodies and answers whose readers
// have always done so. Otherwise they read as ReadJson of a described record does.

#include <boost/json/value.hpp>

#include <string>

#include "util/json.h"
#include "util/result.h"

namespace orlane::util {

// What a null value reads as.
enum class NullObject {
  LeavesRecord,  // success; the record keeps its values
  Refused,       // fails like any other value that is not an object
};

template <Described T>
Status ReadJsonObject(const boost::json::value& v, T& record, NullObject null) {
  if (!v.is_object() && (null == NullObject::Refused || !v.is_null()))
    return Error("json: cannot unmarshal " + std::string(JsonKindName(v)) + " into object");
  // The reader of the field description, not a reader declared for T (which may call this one).
  return util::ReadJson<T>(v, record);
}

}  // namespace orlane::util
