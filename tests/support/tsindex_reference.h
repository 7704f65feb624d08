// The picture flags of an index entry found the slow way, by walking the
// units with the start-code helpers: what the index builder's fast scan must
// agree with.
#pragma once
#include <cstddef>
#include <cstdint>

#include "source.zqapi/ps.h"

inline unsigned tsindex_reference_flags(unsigned codec, int pcr_valid, const std::uint8_t *es, std::size_t size) {
  unsigned flags = 0;
  t_zqapi_size pos = 0, end = 0;
  if (codec == 0x1000040A) {
    while (zqapi_search_nal_unit_ex(&end, &pos, es, size, zqapi_nal_unit_filter_all) == 1) {
      const unsigned h = es[pos - 1];
      const unsigned type = h & 0x9F;
      if (type == 1) flags |= (h & 0x60) != 0 ? 0x02 : 0x04;
      if (type == 5) flags |= 0x08;
      if (type == 7) flags |= 0x40;
      if (type == 8) flags |= 0x20;
      if (type == 9) flags |= 0x80;
    }
  } else if (zqapi_search_mpeg_header(&pos, es, size, zqapi_mpeg_header_filter_sh) == 1) {
    flags = pcr_valid == 1 ? 0x11 : 0x10;
  }
  return flags;
}
