/*
 * Checks each report builder against the exact bytes it serialises, so any change to a field, its
 * order or its presence shows up as a mismatch. The builders are called directly with a fixed
 * drive and GUID, so no volume table or channel is involved.
 */
#include "client/channel/gui_reports.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::client {
namespace {

using namespace std::string_literals;

const std::string kUuid36 = "A0B1C2D3-0000-1111-2222-333344445555";
// kUuid36 with its dashes removed: the form the extend-file head carries for the group.
const std::string kUuid32 = "A0B1C2D3000011112222333344445555";
const ReportDrive kDrive{77, kUuid36};

TEST(GuiReportsTest, StatusWithoutDriveHasGroupZeroAndNoText) {
  // head {CmdType 205, MsgType 1, GroupID 0}, StatusCode 0.
  EXPECT_EQ(BuildStatusMsg(nullptr, 0, std::nullopt),
            "\x0A\x07\x08\xCD\x01\x20\x01\x48\x00\x10\x00"s);
  // A given text adds the msg field after the status code; nullopt above leaves it out.
  EXPECT_EQ(BuildStatusMsg(nullptr, 4, u"formating"),
            "\x0A\x07\x08\xCD\x01\x20\x01\x48\x00\x10\x04\x1A\x09"
            "formating"s);
}

TEST(GuiReportsTest, StatusWithDriveCarriesItsGroup) {
  // The non-ASCII character of the text travels as its UTF-8 encoding, converted by the builder.
  EXPECT_EQ(BuildStatusMsg(&kDrive, 6, u"\u6F84.txt"), "\x0A\x2D\x08\xCD\x01\x20\x01\x32\x24"s +
                                                           kUuid36 + "\x48\x4D\x10\x06\x1A\x07"s +
                                                           "\xE6\xBE\x84.txt");
  // An empty text is a text: the field is present and empty.
  EXPECT_EQ(BuildStatusMsg(&kDrive, 4, u""),
            "\x0A\x2D\x08\xCD\x01\x20\x01\x32\x24"s + kUuid36 + "\x48\x4D\x10\x04\x1A\x00"s);
}

TEST(GuiReportsTest, FileError) {
  EXPECT_EQ(BuildFileErrorMsg(&kDrive, kFileErrorNoSpace, u"\u6F84.txt"),
            "\x0A\x2D\x08\xD6\x01\x20\x03\x32\x24"s + kUuid36 + "\x48\x4D\x12\x07"s +
                "\xE6\xBE\x84.txt" + "\x18\x0C"s);
  // With no drive the file-error head carries no group fields at all, unlike the status report,
  // which still sets group 0.
  EXPECT_EQ(BuildFileErrorMsg(nullptr, kFileErrorNotReachable, u"a"),
            "\x0A\x05\x08\xD6\x01\x20\x03\x12\x01\x61\x18\x09"s);
}

TEST(GuiReportsTest, ExtendFileHeadNamesFileAndGroupInShortForms) {
  const Guid guid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  // The group appears as kUuid32 and the file GUID as its fields' hex digits in order, lower case,
  // both from the 32-digit converters.
  const std::string head = "\x08\x6A\x20\x03\x32\x20"s + kUuid32 + "\x42\x20"s +
                           "00112233445566778899aabbccddeeff" + "\x48\x4D\x58\xAC\x02"s +
                           "\x70\x00\x78\x00"s;
  // Checked first so that a mistyped literal fails here rather than as an opaque mismatch below.
  ASSERT_EQ(head.size(), 81u);
  EXPECT_EQ(BuildExtendFileMsg(kDrive, 300, guid, 1LL << 32, 65536),
            "\x0A\x51"s + head + "\x10\x80\x80\x80\x80\x10\x18\x80\x80\x04"s);
}

TEST(GuiReportsTest, UnmountNamesDriveInHeadAndBody) {
  EXPECT_EQ(BuildUnmountMsg(3, kDrive), "\x0A\x2D\x08\xCC\x01\x20\x03\x32\x24"s + kUuid36 +
                                            "\x48\x4D\x10\x03\x18\x4D\x22\x24"s + kUuid36);
}

}  // namespace
}  // namespace vesk::client
