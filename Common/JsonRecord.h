// Declarative JSON records: a record lists its members with their snake-case keys once, and
// gets `decode` and `encode` for the strict codec of Common/Json.h from that list.
//
//   struct FetchItemParameter {
//       DomainService::ItemIdentifier identifier;
//       std::optional<std::string> note;
//       ORV_JSON_RECORD(FetchItemParameter, ORV_FIELD("identifier", identifier), ORV_FIELD("note", note))
//   };
//
// A member of type std::optional<T> is optional on the wire (absent or null reads as no value;
// no value is left out when writing); every other member is required.
#pragma once

#include "Common/Json.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace json {

template <class R, class T>
struct FieldSpec {
    std::string_view key;
    T R::*member;
};

template <class R, class T>
constexpr FieldSpec<R, T> field(std::string_view key, T R::*member) {
    return {key, member};
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R, class T>
void decodeField(const ObjectReader& in, R& record, const FieldSpec<R, T>& spec) {
    if constexpr (IsOptional<T>::value)
        record.*(spec.member) = in.optional<typename T::value_type>(spec.key);
    else
        record.*(spec.member) = in.required<T>(spec.key);
}

template <class R, class T>
void encodeField(ObjectWriter& out, const R& record, const FieldSpec<R, T>& spec) {
    if constexpr (IsOptional<T>::value)
        out.setOptional(spec.key, record.*(spec.member));
    else
        out.set(spec.key, record.*(spec.member));
}
}  // namespace detail

template <class R, class Fields>
R decodeFields(const ObjectReader& in, const Fields& fields) {
    R record{};
    std::apply([&](const auto&... spec) { (detail::decodeField(in, record, spec), ...); }, fields);
    return record;
}

// Sets the members in key order, whatever the order of the list, so that a text writer writes
// each straight into its text instead of gathering them to sort.
template <class R, class Fields>
void encodeFields(ObjectWriter& out, const R& record, const Fields& fields) {
    constexpr std::size_t count = std::tuple_size_v<Fields>;
    if constexpr (count > 0) {
        using Writer = void (*)(ObjectWriter&, const R&, const Fields&);
        static constexpr auto writers = []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Writer, count>{[](ObjectWriter& o, const R& r, const Fields& f) {
                detail::encodeField(o, r, std::get<I>(f));
            }...};
        }(std::make_index_sequence<count>{});
        std::array<std::string_view, count> keys;
        std::apply([&](const auto&... spec) {
            std::size_t i = 0;
            ((keys[i++] = spec.key), ...);
        }, fields);
        // A key listed twice keeps its place after the first, as the writer expects of a key set
        // twice.
        std::array<std::size_t, count> order;
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return std::pair(keys[a], a) < std::pair(keys[b], b); });
        for (std::size_t i : order) writers[i](out, record, fields);
    }
}

}  // namespace json

#define ORV_FIELD(key, member) ::json::field(key, &Self::member)

#define ORV_JSON_RECORD(Type, ...)                                                    \
    static auto jsonFields() {                                                        \
        using Self [[maybe_unused]] = Type;                                           \
        return std::make_tuple(__VA_ARGS__);                                          \
    }                                                                                 \
    static Type decode(const ::json::ObjectReader& in) {                              \
        return ::json::decodeFields<Type>(in, Type::jsonFields());                    \
    }                                                                                 \
    void encode(::json::ObjectWriter& out) const {                                    \
        ::json::encodeFields(out, *this, Type::jsonFields());                         \
    }                                                                                 \
    friend bool operator==(const Type&, const Type&) = default
