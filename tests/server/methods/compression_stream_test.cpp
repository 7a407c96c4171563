// Memory streams and the zlib form of the packets.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "server/methods/uCompressionStream.h"

namespace {

// Copies the whole contents from Memory() whatever the current position is.
std::vector<uint8_t> Bytes(const TMemoryStream& s) {
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// After Clear and Write the stream holds exactly these bytes, with its position at the end.
void Fill(TMemoryStream& s, const std::vector<uint8_t>& bytes) {
  s.Clear();
  s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::vector<uint8_t> Text(const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); }

// Mixed data that compresses somewhat: repeated words with random noise.
std::vector<uint8_t> Sample(size_t n, unsigned seed = 1) {
  // The fixed seed gives the same bytes on every run. Each word is followed by one random byte,
  // and resize trims the last word so the length is exactly n.
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  const std::string words[] = {"alpha ", "beta ", "gamma ", "delta "};
  while (out.size() < n) {
    const std::string& w = words[rng() % 4];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(static_cast<uint8_t>(rng()));
  }
  out.resize(n);
  return out;
}

// Level 2 is the default, the same level the packet helpers in the file-method tests use.
std::vector<uint8_t> Compressed(const std::vector<uint8_t>& data, int level = 2) {
  TMemoryStream s;
  Fill(s, data);
  CompressMemoryStream(s, level);
  return Bytes(s);
}

TEST(MemoryStreamTest, ReadWritePositionAndSize) {
  TMemoryStream s;
  EXPECT_EQ(s.Write("abcdef", 6), 6);
  EXPECT_EQ(s.Position(), 6);
  s.SetPosition(2);
  char buf[10] = {};
  EXPECT_EQ(s.Read(buf, 10), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  EXPECT_EQ(s.Read(buf, 10), 0);
  s.SetPosition(8);  // writing beyond the end fills the gap with zeros
  s.Write("x", 1);
  EXPECT_EQ(Bytes(s), Text(std::string("abcdef\0\0x", 9)));
  // Shrinking below the position pulls the position back to the new end, here from 9 to 3.
  s.SetSize(3);
  EXPECT_EQ(s.Position(), 3);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

// Every level writes a zlib stream that the one decoder reads back.
TEST(CompressMemoryStreamTest, LevelsGiveZlibHeadersAndRoundTrip) {
  struct Row {
    int level;
    uint8_t second_header_byte;
  } rows[] = {{0, 0x01}, {1, 0x01}, {2, 0x9C}, {3, 0xDA}, {7, 0xDA}, {-1, 0xDA}};
  const std::vector<uint8_t> data = Sample(100000);
  for (const Row& r : rows) {
    SCOPED_TRACE("level " + std::to_string(r.level));
    TMemoryStream s;
    Fill(s, data);
    CompressMemoryStream(s, r.level);
    // Compressing and decompressing both leave the stream rewound to 0.
    EXPECT_EQ(s.Position(), 0);
    ASSERT_GE(s.Size(), 2);
    EXPECT_EQ(s.Memory()[0], 0x78);
    EXPECT_EQ(s.Memory()[1], r.second_header_byte);
    // Level 0 stores the data uncompressed, so block headers plus the zlib header and checksum
    // make the result larger than the input.
    if (r.level == 0) {
      EXPECT_GT(s.Size(), static_cast<int64_t>(data.size()));
    } else {
      EXPECT_LT(s.Size(), static_cast<int64_t>(data.size()));
    }
    DecompressMemoryStream(s);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(Bytes(s), data);
  }
}

TEST(CompressMemoryStreamTest, EmptyStreamIsTheEightByteZlibStream) {
  TMemoryStream s;
  CompressMemoryStream(s, 2);
  // Two header bytes, an empty final deflate block (0x03 0x00), then the Adler-32 of no data,
  // which is 1, written big-endian.
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  DecompressMemoryStream(s);
  EXPECT_EQ(s.Size(), 0);
}

TEST(CompressMemoryStreamTest, CompressesFromByteZeroWhateverThePosition) {
  TMemoryStream s;
  Fill(s, Text("0123456789"));
  // The position of 5 is ignored, and all ten bytes must come back.
  s.SetPosition(5);
  CompressMemoryStream(s, 2);
  DecompressMemoryStream(s);
  EXPECT_EQ(Bytes(s), Text("0123456789"));
}

TEST(DecompressMemoryStreamTest, DamagedInput) {
  const std::vector<uint8_t> data = Sample(200000, 7);
  const std::vector<uint8_t> z = Compressed(data);
  std::vector<uint8_t> trailing = z;
  // A complete stream followed by junk that includes a second zlib header.
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k', 0x78, 0x9C});
  // Half the stream is no longer a complete zlib stream, yet the decoded part must still come
  // back.
  std::vector<uint8_t> cut(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
  std::vector<uint8_t> bad_checksum = z;
  // Flipping the last byte damages only the Adler-32 trailer, so the data decodes but the check
  // must fail.
  bad_checksum[z.size() - 1] ^= 0xFF;
  std::vector<uint8_t> bad_body = z;
  // Bytes 10 to 39 lie inside the deflate data, past the two header bytes.
  for (size_t i = 10; i < 40; ++i) bad_body[i] = 0xFF;

  struct Row {
    const char* name;
    std::vector<uint8_t> input;
    bool throws;
    // When it does not throw: the whole data, or a non-empty prefix of it.
    bool whole;
  } rows[] = {
      {"trailing bytes are ignored", trailing, false, true},
      {"a stream cut short gives what was decoded", cut, false, false},
      {"no input gives nothing", {}, false, true},
      {"header only", {0x78, 0x9C}, false, true},
      {"text is no zlib stream", Text("hello, world"), true, false},
      {"raw deflate without header", {0x03, 0x00}, true, false},
      {"gzip header", {0x1F, 0x8B, 0x08, 0x00}, true, false},
      {"bad checksum", bad_checksum, true, false},
      {"damaged body", bad_body, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TMemoryStream s;
    Fill(s, r.input);
    // A non-zero position shows that decoding starts at byte 0 regardless of it.
    s.SetPosition(1);
    if (r.throws) {
      EXPECT_THROW(DecompressMemoryStream(s), EZLibError);
      // On error the stream keeps its compressed bytes and size.
      EXPECT_EQ(Bytes(s), r.input) << "the stream keeps its compressed contents";
      continue;
    }
    ASSERT_NO_THROW(DecompressMemoryStream(s));
    EXPECT_EQ(s.Position(), 0);
    std::vector<uint8_t> got = Bytes(s);
    // Empty input and a bare two-byte header both decode to nothing without throwing.
    if (r.input.size() <= 2) {
      EXPECT_TRUE(got.empty());
    } else if (r.whole) {
      EXPECT_EQ(got, data);
    } else {
      ASSERT_FALSE(got.empty());
      ASSERT_LT(got.size(), data.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    }
  }
}

TEST(DecompressMemoryStreamTest, LimitOnTheDecodedSize) {
  // Five million zeros shrink to a small input that expands far past every limit tried below.
  const std::vector<uint8_t> zeros(5'000'000, 0);  // compresses about 1000 to 1
  const std::vector<uint8_t> z = Compressed(zeros);
  // Every limit is below the decoded size, so each must throw an error whose text names the limit
  // and must leave the stream untouched.
  for (int64_t limit : {int64_t{0}, int64_t{1000}, int64_t{4'999'999}}) {
    SCOPED_TRACE(limit);
    TMemoryStream s;
    Fill(s, z);
    try {
      DecompressMemoryStream(s, limit);
      ADD_FAILURE() << "no error";
    } catch (const EZLibError& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(limit)), std::string::npos) << e.what();
    }
    EXPECT_EQ(Bytes(s), z);
  }
  TMemoryStream s;
  Fill(s, z);
  // A limit equal to the decoded size passes, so the limit is inclusive.
  DecompressMemoryStream(s, 5'000'000);
  EXPECT_EQ(s.Size(), 5'000'000);
}

TEST(DecompressMemoryStreamTest, LargeValueRoundTrip) {
  // 20 million bytes of mixed data must survive a level-2 round trip unchanged.
  const std::vector<uint8_t> data = Sample(20'000'000, 3);
  TMemoryStream s;
  Fill(s, data);
  CompressMemoryStream(s, 2);
  DecompressMemoryStream(s);
  EXPECT_EQ(Bytes(s), data);
}

}  // namespace
