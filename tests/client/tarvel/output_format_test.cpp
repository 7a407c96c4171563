/*
 * Checks the three output formats of the command-line client on one two-row table: a text table
 * aligned by display width, CSV with quoting and CR LF line ends, and JSON with typed values and
 * nulls. It also checks Base64 padding.
 */
#include "client/tarvel/output_format.h"

#include <gtest/gtest.h>

namespace tarvel::cli {
namespace {

// id, name, price, data: two rows, one with nulls, one with text that needs
// quoting and a wide (CJK) name.
MemTable SampleTable() {
  MemTable t;
  EXPECT_TRUE(t.AddField({"id", FieldType::ftInteger}).ok());
  EXPECT_TRUE(t.AddField({"name", FieldType::ftWideString}).ok());
  EXPECT_TRUE(t.AddField({"price", FieldType::ftFloat}).ok());
  EXPECT_TRUE(t.AddField({"data", FieldType::ftBlob}).ok());
  t.BeginRow();
  t.PutInt(1);
  t.PutText("数据, \"x\"");
  t.PutDouble(2.5);
  const uint8_t bytes[] = {0xDE, 0xAD};
  t.PutBytes(bytes, 2);
  t.EndRow();
  t.BeginRow();
  t.PutInt(22);
  t.PutNull();
  t.PutNull();
  t.PutNull();
  t.EndRow();
  return t;
}

TEST(OutputFormatTest, TableAlignsByDisplayWidthAndRightAlignsNumbers) {
  MemTable t = SampleTable();
  // Each CJK character takes two columns, so the name text is 9 columns wide and "name" is padded
  // to match. Numbers, and the NULL in the numeric column, align right; the blob shows as
  // lowercase hex.
  EXPECT_EQ(FormatTable(t),
            "id | name      | price | data\n"
            "---+-----------+-------+-----\n"
            " 1 | 数据, \"x\" |   2.5 | dead\n"
            "22 | NULL      |  NULL | NULL\n"
            "(2 rows)\n");
}

TEST(OutputFormatTest, CsvQuotesWhatNeedsIt) {
  MemTable t = SampleTable();
  // A field holding a comma or a quote is quoted, with its quotes doubled; a null becomes an empty
  // field.
  EXPECT_EQ(FormatCsv(t), "id,name,price,data\r\n1,\"数据, \"\"x\"\"\",2.5,dead\r\n22,,,\r\n");
}

TEST(OutputFormatTest, JsonKeepsTypes) {
  MemTable t = SampleTable();
  // The integer and the float are written as bare numbers and the blob as Base64. A table that has
  // fields but no rows gives an empty array.
  EXPECT_EQ(FormatJson(t),
            "[\n  {\"id\": 1, \"name\": \"数据, \\\"x\\\"\", \"price\": 2.5, \"data\": \"3q0=\"},\n"
            "  {\"id\": 22, \"name\": null, \"price\": null, \"data\": null}\n]\n");
  MemTable empty;
  ASSERT_TRUE(empty.AddField({"id", FieldType::ftInteger}).ok());
  EXPECT_EQ(FormatJson(empty), "[]\n");
}

TEST(OutputFormatTest, Base64Padding) {
  // Inputs of 1, 2 and 3 bytes give two, one and no padding characters.
  EXPECT_EQ(Base64({}), "");
  EXPECT_EQ(Base64({'f'}), "Zg==");
  EXPECT_EQ(Base64({'f', 'o'}), "Zm8=");
  EXPECT_EQ(Base64({'f', 'o', 'o'}), "Zm9v");
}

}  // namespace
}  // namespace tarvel::cli
