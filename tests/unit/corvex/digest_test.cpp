// MD5, the three CRCs, Base64 and SEED against independent tools (coreutils,
// openssl, zlib and crcmod through python3) on random inputs whose sizes sit
// around the 64-byte MD5 block, the 3- and 4-byte Base64 groups and the
// 64 KiB read block, each pushed whole and in uneven pieces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "source/base64.h"
#include "source/crc.h"
#include "source/md5.h"
#include "source/seed.h"
#include "tests/support/peer_tools.h"
#include "tests/support/files.h"
#include "tests/support/pieces.h"

namespace {

// Sizes 55 and 56 sit on MD5's one-block padding limit (a 0x80 byte and an 8-byte length must fit
// after the data), 119 and 120 on the two-block one, 65535 to 65537 around 64 KiB, and 0 checks
// empty input.
const std::vector<std::size_t> k_sizes = {0,  1,   2,   3,   4,   5,    55,    56,    63,    64,    65,
                                          119, 120, 127, 128, 129, 1000, 65535, 65536, 65537, 131075, 200001};

using peer_tools::random_bytes;
using peer_tools::shell;

// A scratch folder from the shared helper, removed with everything in it when the object goes;
// write puts a file there and returns its path.
struct temp_dir {
  std::string path;
  temp_dir() {
    path = support::temp_dir();
  }
  ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string write(const std::string &name, const std::string &data) const {
    const std::string file = path + "/" + name;
    std::ofstream(file, std::ios::binary) << data;
    return file;
  }
};

// Lowercase hex, two digits per byte, the form md5sum, openssl and the Python script print.
std::string hex(const unsigned char *p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Reads hex two digits at a time; an odd last digit is dropped.
std::string unhex(const std::string &h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// Feeds data to update in pieces of `piece` bytes (0 = whole).
template <class F>
void in_pieces(const std::string &data, std::size_t piece, F update) {
  // The size converts to a cut through its constructor, so 0 feeds the data in one call.
  support::push_in_pieces(data, piece, update);
  // Empty data makes no call through the piece feeder, so update is called once with zero bytes to
  // cover that path.
  if (data.empty()) update(data.data(), 0);
}

// Whole, single bytes, an odd size, one MD5 block and one 64 KiB block.
const std::size_t k_pieces[] = {0, 1, 7, 64, 65536};

std::string md5_of(const std::string &data, std::size_t piece) {
  ts_corvex_md5 md5;
  corvex_md5_init(&md5);
  in_pieces(data, piece, [&](const char *p, std::size_t n) { corvex_md5_update(&md5, p, n); });
  unsigned char d[16];
  corvex_md5_final(&md5, d);
  return hex(d, 16);
}

}  // namespace

TEST(DigestMd5, KnownDigestsAndHexForms) {
  struct {
    const char *text;
    const char *digest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(md5_of(r.text, 0), r.digest) << r.text;
    EXPECT_EQ(md5_of(r.text, 1), r.digest) << r.text;
  }
  unsigned char d[16];
  char text[33];
  corvex_md5("", 0, d);
  // The third argument picks the case, 0 uppercase and 1 lowercase; the buffer holds 32 digits and
  // the terminator.
  EXPECT_STREQ(corvex_md5_hex(d, text, 0), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_STREQ(corvex_md5_hex(d, text, 1), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(DigestMd5, AgreesWithMd5sumAndOpenssl) {
  REQUIRE_PEER("command -v md5sum");
  REQUIRE_PEER("command -v openssl");
  temp_dir dir;
  std::string files;
  // Each file is named after its size and holds bytes from seed 11 + size, so the same data can be
  // made again below without reading the file back.
  for (std::size_t size : k_sizes) files += " '" + dir.write(std::to_string(size), random_bytes(size, 11 + size)) + "'";
  std::istringstream md5sum(shell("cd '" + dir.path + "' && md5sum" + files));
  std::istringstream openssl(shell("cd '" + dir.path + "' && openssl dgst -md5 -r" + files));
  for (std::size_t size : k_sizes) {
    std::string a, b, name;
    // Both tools print a digest and a file name per file, in argument order, so reading pairs in
    // k_sizes order lines them up with the sizes.
    md5sum >> a >> name;
    openssl >> b >> name;
    const std::string data = random_bytes(size, 11 + size);
    for (std::size_t piece : k_pieces) EXPECT_EQ(md5_of(data, piece), a) << "size " << size << " piece " << piece;
    EXPECT_EQ(a, b) << size;
  }
}

TEST(DigestCrc, CatalogueCheckValuesAndIndexVariant) {
  const char *nine = "123456789";
  EXPECT_EQ(corvex_crc16(nine, 9), 0xBB3D);
  EXPECT_EQ(corvex_crc32(nine, 9), 0xCBF43926u);
  // The usual check values over "123456789" for these three widths, then a short input through the
  // index variant.
  EXPECT_EQ(corvex_crc64(nine, 9), 0xB90956C775A41001ull);
  EXPECT_EQ(corvex_crc(def_corvex_crc32_index, "abc", 3), 0x359A672Fu);
  // The index variant is the usual update started from an inverted register.
  EXPECT_EQ(corvex_crc(def_corvex_crc32_index, nine, 9), corvex_crc32_update(0, nine, 9) ^ 0xFFFFFFFFu);
  ts_corvex_crc bad;
  // Init returns 0 for this parameter set, where the supported ones return 1.
  EXPECT_EQ(corvex_crc_init(&bad, {24, 0, 0}), 0);
}

TEST(DigestCrc, AgreesWithZlibAndCrcmodAcrossBlocks) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import zlib, crcmod.predefined'");
  temp_dir dir;
  std::string files;
  for (std::size_t size : k_sizes) files += " '" + dir.write(std::to_string(size), random_bytes(size, 23 + size)) + "'";
  // Per file, the script prints CRC-16, zlib's CRC-32, a reflected 64-bit CRC with the output
  // inverted, and zlib's CRC-32 started from all ones, in the order of params below.
  const std::string script =
      "import sys, zlib, crcmod, crcmod.predefined\n"
      "c16 = crcmod.predefined.mkPredefinedCrcFun('crc-16')\n"
      "c64 = crcmod.mkCrcFun(0x1000000000000001B, initCrc=0, rev=True, xorOut=0xFFFFFFFFFFFFFFFF)\n"
      "for f in sys.argv[1:]:\n"
      "    d = open(f, 'rb').read()\n"
      "    print('%04x %08x %016x %08x' % (c16(d), zlib.crc32(d), c64(d), zlib.crc32(d, 0xFFFFFFFF)))\n";
  const std::string py = dir.write("crc.py", script);
  std::istringstream ref(shell("/usr/bin/python3 '" + py + "'" + files));
  const ts_corvex_crc_param params[] = {def_corvex_crc16_arc, def_corvex_crc32_iso_hdlc, def_corvex_crc64_go_iso,
                                        def_corvex_crc32_index};
  for (std::size_t size : k_sizes) {
    std::string want[4];
    // The four hex values of the next file; files were listed in k_sizes order, so this row
    // belongs to size.
    ref >> want[0] >> want[1] >> want[2] >> want[3];
    const std::string data = random_bytes(size, 23 + size);
    for (int k = 0; k < 4; ++k) {
      for (std::size_t piece : k_pieces) {
        ts_corvex_crc crc;
        ASSERT_EQ(corvex_crc_init(&crc, params[k]), 1);
        in_pieces(data, piece, [&](const char *p, std::size_t n) { corvex_crc_update(&crc, p, n); });
        // Each hex text is parsed to a number, so leading zeros in the reference do not matter.
        EXPECT_EQ(corvex_crc_value(&crc), std::stoull(want[k], nullptr, 16))
            << "variant " << k << " size " << size << " piece " << piece;
      }
    }
  }
}

TEST(DigestBase64, EncodesLikeCoreutilsWithAndWithoutWrapping) {
  REQUIRE_PEER("command -v base64");
  REQUIRE_PEER("command -v basenc");
  temp_dir dir;
  for (std::size_t size : k_sizes) {
    // Leaves out 131075 and 200001; the sizes around 64 KiB still run.
    if (size > 70000) continue;
    const std::string data = random_bytes(size, 31 + size);
    const std::string f = dir.write("in", data);
    struct {
      std::string command;
      t_zqapi_int alphabet;
      std::size_t wrap;
    } rows[] = {
        {"base64 -w 0 ", def_corvex_base64_standard, 0},
        {"base64 -w 74 ", def_corvex_base64_standard, 74},
        {"base64 -w 4 ", def_corvex_base64_standard, 4},
        {"basenc --base64url -w 0 ", def_corvex_base64_url, 0},
        {"basenc --base64url -w 76 ", def_corvex_base64_url, 76},
    };
    for (const auto &r : rows) {
      const std::string want = shell(r.command + "'" + f + "'");
      for (std::size_t piece : k_pieces) {
        if (piece == 1 && size > 4096) continue;  // byte by byte on the small ones keeps the run short
        ts_corvex_base64_encoder e;
        // The last argument 0 gives plain line breaks, without the mark that
        // WrapExtensionMarksEveryLineBreak tests.
        corvex_base64_encoder_init(&e, r.alphabet, r.wrap, 0);
        std::string got;
        in_pieces(data, piece, [&](const char *p, std::size_t n) { corvex_base64_encode_update(&e, p, n, got); });
        corvex_base64_encode_final(&e, got);
        // The whole output must equal the peer's byte for byte, line ends included, whatever the
        // piece size.
        ASSERT_EQ(got, want) << r.command << "size " << size << " piece " << piece;
      }
      // And back, from the peer's text, in uneven pieces.
      for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
        if (piece == 1 && size > 4096) continue;
        ts_corvex_base64_decoder d;
        // With ignore 0 the decoder still takes the peer's line breaks, as the DecodingRules rows
        // with \r\n and \n show.
        corvex_base64_decoder_init(&d, r.alphabet, 0);
        std::string back;
        bool ok = true;
        in_pieces(want, piece, [&](const char *p, std::size_t n) {
          // After the first failure the && skips further updates; the feed itself goes on, since
          // the lambda returns nothing.
          ok = ok && corvex_base64_decode_update(&d, p, n, back) == 1;
        });
        ASSERT_TRUE(ok && corvex_base64_decode_final(&d, back) == 1) << r.command << size;
        ASSERT_EQ(back, data) << r.command << "size " << size << " piece " << piece;
      }
    }
  }
}

TEST(DigestBase64, WrapExtensionMarksEveryLineBreak) {
  ts_corvex_base64_encoder e;
  corvex_base64_encoder_init(&e, def_corvex_base64_standard, 4, 1);
  std::string out;
  corvex_base64_encode_update(&e, "abcdefg", 7, out);
  corvex_base64_encode_final(&e, out);
  // Seven bytes give two full groups and a padded one; with wrap 4 each group is its own line, and
  // every break, the last one too, gets a backslash before it.
  EXPECT_EQ(out, "YWJj\\\nZGVm\\\nZw==\\\n");
  // Exactly a full line: no empty line at the end.
  corvex_base64_encoder_init(&e, def_corvex_base64_standard, 4, 0);
  out.clear();
  corvex_base64_encode_update(&e, "abc", 3, out);
  corvex_base64_encode_final(&e, out);
  EXPECT_EQ(out, "YWJj\n");
}

TEST(DigestBase64, DecodingRules) {
  struct {
    const char *text;
    t_zqapi_int alphabet;
    t_zqapi_int ignore;
    int result;
    const char *bytes;  // what came out (before the error, if any)
  } rows[] = {
      {"YWJj", def_corvex_base64_standard, 0, 1, "abc"},
      {"YWJj\r\nYQ==\n", def_corvex_base64_standard, 0, 1, "abca"},
      {"YWI=", def_corvex_base64_standard, 0, 1, "ab"},
      {"YWI", def_corvex_base64_standard, 0, 1, "ab"},  // unpadded last group
      {"YQ", def_corvex_base64_standard, 0, 1, "a"},
      {"YQ=", def_corvex_base64_standard, 0, 1, "a"},
      {"Y", def_corvex_base64_standard, 0, -1, ""},      // a lone character is no byte
      {"Y===", def_corvex_base64_standard, 0, -1, ""},   // "=" in the second place
      {"YQ=a", def_corvex_base64_standard, 0, -1, ""},   // data after the padding
      {"====YWJj", def_corvex_base64_standard, 0, 1, "abc"},  // a group of padding carries nothing
      {"YWJj!YWJj", def_corvex_base64_standard, 0, -1, "abc"},
      {"YWJj!YW\tJj", def_corvex_base64_standard, 1, 1, "abcabc"},
      {"-_-_", def_corvex_base64_standard, 0, -1, ""},
      {"-_-_", def_corvex_base64_url, 0, 1, "\xfb\xff\xbf"},
      {"+/+/", def_corvex_base64_url, 0, -1, ""},
      {"+/+/", def_corvex_base64_url, 1, 1, ""},
  };
  // Each row runs whole and in pieces of 1 and 2 bytes, so groups, padding and bad characters also
  // arrive split across calls.
  for (const auto &r : rows) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
      ts_corvex_base64_decoder d;
      corvex_base64_decoder_init(&d, r.alphabet, r.ignore);
      std::string out;
      int result = 1;
      in_pieces(r.text, piece, [&](const char *p, std::size_t n) {
        // Any negative update or final result marks the row failed, while the output keeps what
        // was decoded before the error, as the "YWJj!YWJj" row expects "abc".
        if (corvex_base64_decode_update(&d, p, n, out) < 0) result = -1;
      });
      if (corvex_base64_decode_final(&d, out) < 0) result = -1;
      EXPECT_EQ(result, r.result) << r.text << " piece " << piece;
      EXPECT_EQ(out, r.bytes) << r.text << " piece " << piece;
    }
  }
}

TEST(DigestSeed, Rfc4269VectorsBothDirections) {
  struct {
    const char *key, *plain, *cipher;
  } rows[] = {
      {"00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f", "5ebac6e0054e166819aff1cc6d346cdb"},
      {"000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000", "c11f22f20140505084483597e4370f43"},
      {"4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d", "ee54d13ebcae706d226bc3142cd40d4a"},
      {"28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7", "9b9b7bfcd1813cb95d0b3618f40f5122"},
  };
  for (const auto &r : rows) {
    ts_corvex_seed_key key;
    corvex_seed_set_key(&key, reinterpret_cast<const unsigned char *>(unhex(r.key).data()));
    std::string block = unhex(r.plain);
    auto *b = reinterpret_cast<unsigned char *>(block.data());
    // Encrypts in place, with one buffer as input and output, then decrypts back to the plain
    // block.
    corvex_seed_encrypt_block(&key, b, b);
    EXPECT_EQ(hex(b, 16), r.cipher);
    corvex_seed_decrypt_block(&key, b, b);
    EXPECT_EQ(hex(b, 16), r.plain);
  }
}

TEST(DigestSeed, EcbAgreesWithOpensslAndLeavesTheTail) {
  // Encrypting one zero block checks that xxd is there and that openssl offers SEED through its
  // legacy provider.
  REQUIRE_PEER("echo 00000000000000000000000000000000 | xxd -r -p | openssl enc -provider legacy -provider default "
               "-seed-ecb -K 00000000000000000000000000000000 -nopad");
  temp_dir dir;
  for (std::size_t size : {16u, 48u, 1000u, 4096u}) {
    const std::string key_bytes = random_bytes(16, 41 + size);
    const std::string data = random_bytes(size, 43 + size);
    // Without padding only whole 16-byte blocks are handled: 1000 bytes give 992 encrypted bytes
    // and an 8-byte tail.
    const std::string whole = data.substr(0, size - size % 16);
    const std::string f = dir.write("in", whole);
    const std::string k = hex(reinterpret_cast<const unsigned char *>(key_bytes.data()), 16);
    const std::string want =
        shell("openssl enc -provider legacy -provider default -seed-ecb -K " + k + " -nopad -in '" + f + "'");
    ASSERT_EQ(want.size(), whole.size());
    ts_corvex_seed_key key;
    corvex_seed_set_key(&key, reinterpret_cast<const unsigned char *>(key_bytes.data()));
    std::string buf = data;
    // The return value is the count of bytes encrypted, whole blocks only.
    EXPECT_EQ(corvex_seed_encrypt_ecb(&key, buf.data(), buf.size()), whole.size());
    EXPECT_EQ(buf.substr(0, whole.size()), want) << size;
    EXPECT_EQ(buf.substr(whole.size()), data.substr(whole.size())) << "tail stays as it is";
    // The peer's decryption of our ciphertext, and ours of its.
    const std::string g = dir.write("ct", want);
    EXPECT_EQ(shell("openssl enc -d -provider legacy -provider default -seed-ecb -K " + k + " -nopad -in '" + g + "'"),
              whole);
    // Decrypting the full buffer gives back the original data, tail included.
    corvex_seed_decrypt_ecb(&key, buf.data(), buf.size());
    EXPECT_EQ(buf, data);
  }
  // The local-key form: base key bytes XORed with one byte.
  unsigned char base[16], mixed[16];
  for (int i = 0; i < 16; ++i) {
    base[i] = static_cast<unsigned char>(i * 17);
    mixed[i] = static_cast<unsigned char>(base[i] ^ 0x5A);
  }
  ts_corvex_seed_key a, b;
  corvex_seed_set_key_xor(&a, base, 0x5A);
  corvex_seed_set_key(&b, mixed);
  // Setting the key from base with one XOR byte must give the same round keys as setting it from
  // the already mixed bytes.
  EXPECT_EQ(0, std::memcmp(a.round_key, b.round_key, sizeof a.round_key));
}
