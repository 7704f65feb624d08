/*
 * Checks the ASF GUID table and the two scanners that look for object headers. The first test
 * walks every real row: it rebuilds each GUID through the test builder, reads it back and searches
 * for it, so the table and the search stay in step, and it confirms that the last row is the miss.
 * The memory scan test covers choosing a fixed row or any row, masks, the 24-byte minimum size and
 * the refusal of a bad index. The fifo test feeds a random stream through a buffer cut into
 * several piece sizes and requires the fifo scan to give the same row, offset and size as the
 * memory scan at every step.
 */
#include "source.zqapi/asf_guids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"
#include "tests/support/asf_builder.h"
#include "tests/support/pieces.h"

namespace {

// Sets g_zqapi_mute_assert to 1 on construction and back to 0 on destruction, so the flag covers
// the rest of the enclosing test; two nested instances would clear it at the first destructor.
struct mute {
  mute() { g_zqapi_mute_assert = 1; }
  ~mute() { g_zqapi_mute_assert = 0; }
};

TEST(AsfGuids, TableRowsAreDistinctAndTheLastIsTheMiss) {
  std::set<std::string> seen;
  // Each row below def_zqapi_asf_guid_unknown must give a unique GUID, have a nonzero kind and
  // search back to its own index; a duplicated row fails the set insert, and the search would also
  // return the earlier row.
  for (t_zqapi_int r = 0; r < def_zqapi_asf_guid_unknown; ++r) {
    EXPECT_TRUE(seen.insert(asf_builder::guid(r)).second) << g_zqapi_asf_guid_table[r].name;
    EXPECT_NE(g_zqapi_asf_guid_table[r].kind, 0U);
    const ts_zqapi_asf_guid g = zqapi_asf_read_guid(asf_builder::guid(r).data());
    EXPECT_EQ(zqapi_asf_search_guid_index(&g), r);
  }
  // Row 62 is the miss row, named "unknown guid" with kind 0; the lookups below return it for an
  // unmatched GUID and for a null pointer.
  EXPECT_STREQ(g_zqapi_asf_guid_table[62].name, "unknown guid");
  EXPECT_EQ(g_zqapi_asf_guid_table[62].kind, 0U);
  // Pinning these two enumerators fixes the numbering: the real rows are 0 to 61 and the miss row
  // is 62.
  EXPECT_EQ(def_zqapi_asf_guid_Reserved_1, 46);
  EXPECT_EQ(def_zqapi_asf_guid_Payload_Extension_System_Encryption_Sample_ID, 61);
  const ts_zqapi_asf_guid data = zqapi_asf_read_guid(asf_builder::guid(def_zqapi_asf_guid_Data_Object).data());
  EXPECT_STREQ(zqapi_asf_search_guid_name(&data), "Data_Object");
  char text[40];
  // The first three fields are separated by dashes and the last eight bytes run together, which
  // gives 8+1+4+1+4+1+16 = 35 characters, so 40 bytes hold the text and its terminator.
  zqapi_asf_format_guid(data, text);
  EXPECT_STREQ(text, "75B22636-668E-11CF-A6D900AA0062CE6C");
  // Every lookup from here on is expected to miss, so the flag is raised for the rest of the test.
  mute m;
  ts_zqapi_asf_guid other = data;
  // Flipping one bit of the last byte is enough to miss every row.
  other.v4[7] ^= 1;
  EXPECT_EQ(zqapi_asf_search_guid_index(&other), 62);
  EXPECT_EQ(zqapi_asf_search_guid_index(nullptr), 62);
  EXPECT_STREQ(zqapi_asf_search_guid_name(nullptr), "unknown guid");
}

// Scans in memory: a fixed row, any row of a kind, sizes under 24 passed
// over, a bad index refused, nothing written on a miss.
TEST(AsfGuids, MemoryScanFindsObjectHeaders) {
  mute m;
  using namespace asf_builder;
  // A Data_Object GUID followed by a size of 23 looks like an object header, but it is under the
  // 24 bytes that a GUID and its 64-bit size take up, so the scan must pass over it.
  const std::string too_small = guid(def_zqapi_asf_guid_Data_Object) + le64(23);
  // Layout: 5 junk bytes, the 24-byte undersized header, a Marker object of 24+3 = 27 bytes and a
  // Data object of 24+10 = 34 bytes, so the objects start at 29 and 56.
  const std::string block = std::string(5, 'x') + too_small + object(def_zqapi_asf_guid_Marker_Object, "abc") +
                            object(def_zqapi_asf_guid_Data_Object, std::string(10, 'd'));
  t_zqapi_int index = def_zqapi_asf_guid_any;
  t_zqapi_size offset = 0;
  t_zqapi_uint64 size = 0;
  // With an index of any and mask 0, the first known object wins: the Marker at offset 29, with
  // size 27.
  ASSERT_EQ(zqapi_asf_find_guid_mem(block.data(), block.size(), &index, 0, &offset, &size), 1);
  EXPECT_EQ(index, def_zqapi_asf_guid_Marker_Object);
  EXPECT_EQ(offset, 5 + too_small.size());
  EXPECT_EQ(size, 27U);
  // The same with a mask that excludes header objects finds the data object.
  index = def_zqapi_asf_guid_any;
  offset = 0;
  ASSERT_EQ(zqapi_asf_find_guid_mem(block.data(), block.size(), &index, 1, &offset, &size), 1);
  EXPECT_EQ(index, def_zqapi_asf_guid_Data_Object);
  // 29 + 27 = 56, the start of the data object, whose size is 24 + 10 = 34.
  EXPECT_EQ(offset, 5 + too_small.size() + 27);
  EXPECT_EQ(size, 34U);
  // A fixed row.
  index = def_zqapi_asf_guid_Marker_Object;
  offset = 0;
  EXPECT_EQ(zqapi_asf_find_guid_mem(block.data(), block.size(), &index, 0, &offset, &size), 1);
  // A miss writes nothing; 23 bytes are never enough.
  index = def_zqapi_asf_guid_Header_Object;
  offset = 0;
  // The block holds no Header_Object, so the call returns 0 and leaves index and offset as they
  // were.
  EXPECT_EQ(zqapi_asf_find_guid_mem(block.data(), block.size(), &index, 0, &offset, &size), 0);
  EXPECT_EQ(index, def_zqapi_asf_guid_Header_Object);
  EXPECT_EQ(offset, 0U);
  index = def_zqapi_asf_guid_any;
  // Starting at the marker with only 23 bytes in view leaves room for neither a GUID nor its size.
  EXPECT_EQ(zqapi_asf_find_guid_mem(block.data() + 5 + too_small.size(), 23, &index, 0, &offset, &size), 0);
  index = 62;
  // Index 62 is the miss row and is not a valid thing to search for, so the call returns -1 rather
  // than 0.
  EXPECT_EQ(zqapi_asf_find_guid_mem(block.data(), block.size(), &index, 0, &offset, &size), -1);
}

// The fifo scan finds what the memory scan finds, whatever the node
// boundaries, from any start offset.
TEST(AsfGuids, FifoScanAgreesWithMemoryScanAcrossPieces) {
  mute m;
  using namespace asf_builder;
  // A fixed seed makes the stream, and so any failure, repeat exactly.
  std::mt19937 random(7);
  std::string block;
  for (int k = 0; k < 40; ++k) {
    // Up to 49 filler bytes, all one random value, sit between objects so the scan has to skip
    // noise.
    block += std::string(random() % 50, static_cast<char>(random()));
    // The row is any of the 62 real rows, so every kind of GUID can appear.
    const t_zqapi_int row = static_cast<t_zqapi_int>(random() % 62);
    block += object(row, std::string(random() % 30, 'z'));
  }
  // Pieces of 1, 7 and 23 bytes split GUIDs and size fields across buffer nodes, 23 being one byte
  // short of an object header; 4096 keeps most objects whole.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{23}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    ts_zqapi_buffer *fifo = zqapi_open_buffer();
    support::push_in_pieces(block, support::cut(piece), [&](const char *d, std::size_t n) {
      zqapi_push_buffer(fifo, d, n);
    });
    for (const t_zqapi_uint mask : {0u, 1u, 6u, 0x2000u}) {
      t_zqapi_size mem_at = 0, fifo_at = 0;
      // Each pass asks both scanners for the next hit from the same offset; they must agree on the
      // result, including the final miss.
      while (true) {
        t_zqapi_int mem_row = def_zqapi_asf_guid_any, fifo_row = def_zqapi_asf_guid_any;
        t_zqapi_uint64 mem_size = 0, fifo_size = 0;
        const t_zqapi_int a = zqapi_asf_find_guid_mem(block.data(), block.size(), &mem_row, mask, &mem_at, &mem_size);
        const t_zqapi_int b = zqapi_asf_find_guid_fifo(fifo, &fifo_row, mask, &fifo_at, &fifo_size);
        ASSERT_EQ(a, b);
        if (a != 1) break;
        ASSERT_EQ(mem_row, fifo_row);
        ASSERT_EQ(mem_at, fifo_at);
        ASSERT_EQ(mem_size, fifo_size);
        // Moving both offsets one byte past the hit's start finds every later header, including
        // one inside another object's body, so the two scans are compared hit by hit.
        ++mem_at;
        ++fifo_at;
      }
    }
    EXPECT_EQ(zqapi_get_buffer_size(fifo), block.size());  // nothing consumed
    zqapi_close_buffer(fifo);
  }
}

}  // namespace
