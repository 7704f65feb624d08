// The library's own scalar types and the few constants every module shares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

using t_zqapi_int = std::int32_t;
using t_zqapi_uint = std::uint32_t;
using t_zqapi_int64 = std::int64_t;
using t_zqapi_uint64 = std::uint64_t;
using t_zqapi_size = std::size_t;
using t_zqapi_ssize = ::ssize_t;

inline constexpr t_zqapi_int zqapi_true = 1;
inline constexpr t_zqapi_int zqapi_false = 0;

#define ZQAPI_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
