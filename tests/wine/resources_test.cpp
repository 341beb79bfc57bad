// SPDX-License-Identifier: BSD-3-Clause
// The resources compiled into the program, read back from this executable,
// which links the same resource object, and checked against the program's
// published layout: dialog templates, menu, accelerators, string table,
// version block and their language.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Reads dialogs, menu, accelerators, strings and version data from the running executable and
// compares them with tables of expected values. ResourceBytes copies a resource out, Reader steps
// through it with bounds checks, and ParseTemplate uses Reader to turn either dialog format into a
// Template for the table-driven test. Menus and accelerators are instead loaded through Windows
// calls and queried item by item. Reader records an overrun instead of stopping, so whoever uses
// it must look at that flag before relying on the values. The language test enumerates resources,
// which also shows that no additional ones exist.
constexpr WORD JAPANESE = 0x0411;

constexpr std::uint16_t BUTTON_CLASS = 0x0080;
constexpr std::uint16_t STATIC_CLASS = 0x0082;
constexpr std::uint16_t COMBOBOX_CLASS = 0x0085;

// A null name yields the executable's own module without adding a reference, so there is nothing
// to release.
HMODULE Self() { return GetModuleHandleA(nullptr); }

// A resource's bytes in the Japanese language; empty when it is missing.
std::vector<std::uint8_t> ResourceBytes(LPCSTR type, LPCSTR name) {
    HRSRC found = FindResourceExA(Self(), type, name, JAPANESE);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(Self(), found);
    // The pointer leads into the loaded module and is not freed. Copying gives the parsers a
    // vector with a known size to check against.
    const auto* data = static_cast<const std::uint8_t*>(LockResource(loaded));
    if (!data) return {};
    return std::vector<std::uint8_t>(data, data + SizeofResource(Self(), found));
}

// Reads the little-endian fields of a template in order, failing the test
// rather than reading past its end.
struct Reader {
    // Held by reference, so the vector must outlive the reader. A temporary passed here would
    // dangle.
    const std::vector<std::uint8_t>& bytes;
    std::size_t at = 0;
    bool overrun = false;

    // Needs two bytes left; otherwise it sets the flag, returns 0 and does not move. The bytes
    // 0x34, 0x12 give 0x1234. The check also holds when a skipped block has already moved the
    // position past the end.
    std::uint16_t Word() {
        if (at + 2 > bytes.size()) {
            overrun = true;
            return 0;
        }
        const std::uint16_t value = static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
        at += 2;
        return value;
    }
    std::uint32_t Dword() {
        // The low half is read in a statement of its own because the operands of | have no fixed
        // order of evaluation; two Word calls in one expression could swap the halves.
        const std::uint32_t low = Word();
        return low | static_cast<std::uint32_t>(Word()) << 16;
    }
    // Coordinates are signed: 0xFFFF reads as -1 and not as 65535.
    std::int16_t Short() { return static_cast<std::int16_t>(Word()); }
    std::uint8_t Byte() {
        if (at + 1 > bytes.size()) {
            overrun = true;
            return 0;
        }
        return bytes[at++];
    }
    std::u16string Text() {
        std::vector<char16_t> text;
        // Consumes the terminating zero too, leaving the position at the next field. An overrun
        // makes Word return 0, so text without a terminator also ends the loop.
        for (std::uint16_t c = Word(); c != 0 && !overrun; c = Word()) text.push_back(static_cast<char16_t>(c));
        return std::u16string(text.begin(), text.end());
    }
    // A name or an ordinal: 0 none, 0xFFFF then the ordinal, or a text.
    void NameOrOrdinal(std::uint16_t& ordinal, std::u16string& text) {
        ordinal = 0;
        text.clear();
        if (at + 2 > bytes.size()) {
            overrun = true;
            return;
        }
        // Looks at the first word without moving on, because in the text case it is already the
        // first character and Text has to read it again.
        const std::uint16_t first = static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
        if (first == 0) {
            at += 2;
        } else if (first == 0xFFFF) {
            // Steps over the 0xFFFF marker; the next word is the ordinal itself.
            at += 2;
            ordinal = Word();
        } else {
            text = Text();
        }
    }
    // Rounds up to a multiple of four counted from the start of the template: 18 becomes 20, and
    // 20 stays 20.
    void AlignDword() { at = (at + 3) & ~static_cast<std::size_t>(3); }
};

// Either classAtom or className is filled, following what the template stores. A text given as an
// ordinal leaves text empty, since the ordinal is not kept.
struct Control {
    std::uint32_t style;
    std::uint32_t id;
    std::uint16_t classAtom;  // 0 when the class is given by name
    std::u16string className;
    std::u16string text;
    int x, y, width, height;
};

// The values are meaningful only when overrun is false. The point size stays 0 and the font empty
// when the style asks for no font.
struct Template {
    bool extended;
    std::uint32_t style;
    int x, y, width, height;
    std::uint16_t menuOrdinal;
    std::u16string menu;
    std::u16string className;
    std::u16string caption;
    std::uint16_t pointSize;
    std::u16string font;
    std::vector<Control> controls;
    bool overrun;
};

// Both template forms: the classic one and the extended one that begins
// with version 1 and the signature 0xFFFF.
Template ParseTemplate(const std::vector<std::uint8_t>& bytes) {
    Template parsed{};
    Reader in{bytes};
    // The size is tested first, so an empty or very short resource is never indexed and goes down
    // the classic path, where the reader reports the overrun.
    parsed.extended = bytes.size() >= 4 && bytes[0] == 1 && bytes[1] == 0 && bytes[2] == 0xFF && bytes[3] == 0xFF;
    std::uint16_t count = 0;
    if (parsed.extended) {
        // Skips the version and signature just tested. In the extended form the style follows the
        // help id and extended style, while in the classic form it comes first.
        in.at = 4;
        in.Dword();  // help id
        in.Dword();  // extended style
        parsed.style = in.Dword();
    } else {
        parsed.style = in.Dword();
        in.Dword();  // extended style
    }
    count = in.Word();
    parsed.x = in.Short();
    parsed.y = in.Short();
    parsed.width = in.Short();
    parsed.height = in.Short();
    in.NameOrOrdinal(parsed.menuOrdinal, parsed.menu);
    std::uint16_t classOrdinal = 0;
    in.NameOrOrdinal(classOrdinal, parsed.className);
    parsed.caption = in.Text();
    // The font fields exist only when the style announces them. Reading them regardless would take
    // the first control's bytes for a font and shift everything after it.
    if (parsed.style & (DS_SETFONT | DS_SHELLFONT)) {
        parsed.pointSize = in.Word();
        if (parsed.extended) {
            in.Word();  // weight
            in.Byte();  // italic
            in.Byte();  // character set
        }
        parsed.font = in.Text();
    }
    // Stopping at an overrun keeps a wrong count from adding thousands of zeroed controls.
    for (std::uint16_t i = 0; i < count && !in.overrun; ++i) {
        // Controls start on four-byte boundaries, but the texts before them can end on any even
        // offset, so the padding has to be skipped each time.
        in.AlignDword();
        Control control{};
        if (parsed.extended) {
            in.Dword();  // help id
            in.Dword();  // extended style
            control.style = in.Dword();
        } else {
            control.style = in.Dword();
            in.Dword();  // extended style
        }
        control.x = in.Short();
        control.y = in.Short();
        control.width = in.Short();
        control.height = in.Short();
        // The extended form stores the id in 32 bits and the classic form in 16. An id of -1 in a
        // classic template therefore reads as 0xFFFF, the value the tables use.
        control.id = parsed.extended ? in.Dword() : in.Word();
        in.NameOrOrdinal(control.classAtom, control.className);
        std::uint16_t textOrdinal = 0;
        in.NameOrOrdinal(textOrdinal, control.text);
        // The count of extra bytes is read into a variable first, since reading it moves the
        // position that the next line adds to.
        const std::uint16_t extra = in.Word();
        in.at += extra;
        parsed.controls.push_back(std::move(control));
    }
    // The second condition catches extra data of the last control that runs past the end, because
    // skipping it does not go through the checked reads.
    parsed.overrun = in.overrun || in.at > bytes.size();
    return parsed;
}

// A control as the tables give it: the style bits named there must be set,
// and within `mask` the style must equal `style` exactly.
struct ExpectedControl {
    // The whole style must lie inside the mask: a bit in style that the mask leaves out could
    // never match. Bits outside the mask may differ unnoticed in the actual control.
    std::uint32_t id;
    std::uint16_t classAtom;
    const char16_t* text;
    std::uint32_t style;
    std::uint32_t mask;
    int x, y, width, height;
};

constexpr std::uint32_t CHILD = WS_CHILD | WS_VISIBLE;
// Compares the complete style, so even one additional bit fails the control.
constexpr std::uint32_t ALL = 0xFFFFFFFF;
// The kind of a button or static, with the bits the tables speak of.
constexpr std::uint32_t BUTTON_KIND = BS_TYPEMASK | WS_TABSTOP | WS_CHILD | WS_VISIBLE | WS_DISABLED;
constexpr std::uint32_t LABEL_KIND = SS_TYPEMASK | SS_NOPREFIX | SS_SUNKEN | WS_TABSTOP | WS_CHILD | WS_VISIBLE;

// Resource names are matched without regard to case.
bool SameName(const std::u16string& name, const char16_t* expected) {
    // The casts work because wchar_t is 16 bits wide on Windows, like char16_t. Two empty names
    // compare equal, which is how a dialog without a menu matches the empty string in its table
    // row.
    return lstrcmpiW(reinterpret_cast<const wchar_t*>(name.c_str()), reinterpret_cast<const wchar_t*>(expected)) == 0;
}

// The dialog manager takes a predefined class by its atom or by its name;
// the resource compiler keeps a quoted class name as written.
// The predefined classes are stored as their atoms, as the dialog manager
// expects them.
bool IsClass(const Control& control, std::uint16_t atom) {
    return control.classAtom == atom && control.className.empty();
}

void ExpectControls(const Template& dialog, const std::vector<ExpectedControl>& expected) {
    // Guards the indexing below. A failed assertion leaves this function alone, so the calling
    // test carries on.
    ASSERT_EQ(dialog.controls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Control& actual = dialog.controls[i];
        const ExpectedControl& want = expected[i];
        // Adds the control's position to any failure below, as the ids do not tell controls apart:
        // two in one dialog share 0xFFFF.
        SCOPED_TRACE("control " + std::to_string(i));
        EXPECT_EQ(actual.id, want.id);
        EXPECT_TRUE(IsClass(actual, want.classAtom)) << actual.classAtom;
        EXPECT_TRUE(actual.text == want.text);
        EXPECT_EQ(actual.style & want.mask, want.style) << std::hex << actual.style;
        EXPECT_EQ(actual.x, want.x);
        EXPECT_EQ(actual.y, want.y);
        EXPECT_EQ(actual.width, want.width);
        EXPECT_EQ(actual.height, want.height);
    }
}

Template DialogTemplate(const char* name) {
    const std::vector<std::uint8_t> bytes = ResourceBytes(RT_DIALOG, name);
    // The checks here do not abort, since the fatal gtest assertions need a function returning
    // void. With a missing resource the caller still gets a Template, with zeroed fields and no
    // controls.
    EXPECT_FALSE(bytes.empty()) << name;
    Template parsed = ParseTemplate(bytes);
    EXPECT_FALSE(parsed.overrun) << name;
    return parsed;
}

// The Latin letters are full-width characters. Plain ASCII letters would be a different face name
// and fail the comparison.
const char16_t* const FONT = u"ＭＳ ゴシック";

constexpr std::uint32_t MODAL_STYLE = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
// BS_PUSHBUTTON has the value 0 and adds no bit. What pins the button type is the mask, which
// includes BS_TYPEMASK and so requires those bits to be clear.
constexpr std::uint32_t PUSH = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr std::uint32_t MAIN_LABEL = CHILD | SS_LEFTNOWORDWRAP | SS_NOPREFIX;
constexpr std::uint32_t GROUP = CHILD | BS_GROUPBOX;
constexpr std::uint32_t UNUSED_BOX = WS_CHILD | WS_VISIBLE | WS_DISABLED | WS_TABSTOP | BS_AUTOCHECKBOX;

// A dialog template as the program's layout gives it. No template names a
// class of its own or a menu by ordinal; `menu` is empty for none.
struct ExpectedDialog {
    const char* name;
    std::uint32_t style;
    struct {
        int x, y, width, height;
    } box;
    const char16_t* caption;
    const char16_t* menu;
    std::uint16_t pointSize;
    std::vector<ExpectedControl> controls;
};

// Controls are compared by position, so each list must keep the order in which the template stores
// them. An absent menu is an empty string and not null, because SameName is called on it.
const std::vector<ExpectedDialog> DIALOGS = {
    {"MainDialog",
     WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_SETFONT,
     {0, 0, 220, 128},
     u"RQV Player",
     u"MainMenu",
     10,
     {
         {4097, BUTTON_CLASS, u"Filename", GROUP, BUTTON_KIND, 3, 0, 214, 19},
         {4098, STATIC_CLASS, u"", MAIN_LABEL, LABEL_KIND, 7, 8, 206, 8},
         {4103, BUTTON_CLASS, u"Status", GROUP, BUTTON_KIND, 3, 20, 174, 92},
         {4105, STATIC_CLASS, u"", MAIN_LABEL, LABEL_KIND, 7, 28, 166, 8},
         {4106, STATIC_CLASS, u"", MAIN_LABEL, LABEL_KIND, 7, 36, 166, 8},
         {4107, STATIC_CLASS, u"", MAIN_LABEL, LABEL_KIND, 7, 44, 166, 8},
         {4351, STATIC_CLASS, u"", CHILD | SS_SIMPLE | SS_SUNKEN, SS_TYPEMASK | SS_SUNKEN | CHILD, 4, 54, 173, 1},
         {4108, STATIC_CLASS, u"", MAIN_LABEL, LABEL_KIND, 7, 58, 166, 8},
         {4109, STATIC_CLASS, u"", MAIN_LABEL, LABEL_KIND, 7, 66, 166, 8},
         {4110, STATIC_CLASS, u"", MAIN_LABEL, LABEL_KIND, 7, 74, 166, 8},
         {4099, BUTTON_CLASS, u"Open", PUSH, BUTTON_KIND, 181, 24, 36, 14},
         {4100, BUTTON_CLASS, u"Play", PUSH, BUTTON_KIND, 181, 42, 36, 14},
         {4101, BUTTON_CLASS, u"Stop", PUSH, BUTTON_KIND, 181, 60, 36, 14},
         {4102, BUTTON_CLASS, u"Exit", PUSH, BUTTON_KIND, 181, 99, 36, 14},
     }},
    {"MidiSettingDialog",
     MODAL_STYLE,
     {0, 0, 160, 80},
     u"MIDI Setting",
     u"",
     10,
     {
         {0x1002, STATIC_CLASS, u"MIDI Out Device", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_NOPREFIX | SS_LEFTNOWORDWRAP,
          ALL, 4, 2, 120, 8},
         {0x1101, COMBOBOX_CLASS, u"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST, ALL, 4, 12,
          120, 56},
         {0xFFFF, BUTTON_CLASS, u"Unused", UNUSED_BOX, ALL, 4, 28, 120, 12},
         {0xFFFF, BUTTON_CLASS, u"Unused", UNUSED_BOX, ALL, 4, 42, 88, 12},
         {1, BUTTON_CLASS, u"OK", PUSH, ALL, 92, 60, 30, 16},
         {2, BUTTON_CLASS, u"Cancel", PUSH, ALL, 126, 60, 30, 16},
     }},
    {"VersionDialog",
     MODAL_STYLE,
     {80, 40, 88, 36},
     u"About RQV Player",
     u"",
     10,
     {
         {0x1201, STATIC_CLASS, u"RQV Player  ver0.5.0", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_NOPREFIX | SS_LEFT, ALL,
          4, 1, 82, 16},
         {1, BUTTON_CLASS, u"OK", PUSH, ALL, 32, 20, 24, 14},
     }},
};

// gtest names the failing case by this rather than the table's bytes.
void PrintTo(const ExpectedDialog& dialog, std::ostream* out) { *out << dialog.name; }

class ResourcesDialogTemplate : public ::testing::TestWithParam<ExpectedDialog> {};

TEST_P(ResourcesDialogTemplate, IsAsLaidOut) {
    const ExpectedDialog& want = GetParam();
    const Template dialog = DialogTemplate(want.name);
    EXPECT_EQ(dialog.style, want.style) << std::hex << dialog.style;
    // No dialog is resized or maximized.
    EXPECT_EQ(dialog.style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0u);
    EXPECT_EQ(dialog.x, want.box.x);
    EXPECT_EQ(dialog.y, want.box.y);
    EXPECT_EQ(dialog.width, want.box.width);
    EXPECT_EQ(dialog.height, want.box.height);
    EXPECT_TRUE(dialog.caption == want.caption);
    EXPECT_EQ(dialog.menuOrdinal, 0);
    EXPECT_TRUE(SameName(dialog.menu, want.menu));
    EXPECT_TRUE(dialog.className.empty());
    EXPECT_EQ(dialog.pointSize, want.pointSize);
    EXPECT_TRUE(dialog.font == FONT);
    ExpectControls(dialog, want.controls);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, ResourcesDialogTemplate, ::testing::ValuesIn(DIALOGS),
                         [](const ::testing::TestParamInfo<ExpectedDialog>& dialog) {
                             // The dialog's name becomes the end of the test's name, so it must be
                             // unique in the table and consist of letters, digits or underscores.
                             return std::string(dialog.param.name);
                         });

TEST(Resources, NoDialogHasADefaultPushButton) {
    for (const char* name : {"MainDialog", "MidiSettingDialog", "VersionDialog"}) {
        // The loop refers to a member of a temporary Template, and that keeps the whole temporary
        // alive until the loop ends.
        for (const Control& control : DialogTemplate(name).controls) {
            if (IsClass(control, BUTTON_CLASS)) {
                // The button type is a number in the low bits and not a set of flags, so it is
                // masked and compared as a whole. BS_AUTOCHECKBOX is 3 and shares a bit with
                // BS_DEFPUSHBUTTON, which is 1; a plain bit test would wrongly reject it.
                EXPECT_NE(control.style & BS_TYPEMASK, static_cast<std::uint32_t>(BS_DEFPUSHBUTTON))
                    << name << " " << control.id;
            }
        }
    }
}

struct MenuItem {
    std::string text;
    UINT id;  // 0 for a separator
    bool separator;
};

std::vector<MenuItem> Items(HMENU menu) {
    std::vector<MenuItem> items;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        char text[64] = {};
        // Set up afresh for each item, because the call overwrites cch with the length of the text
        // it found, and the next call needs the buffer size there again.
        MENUITEMINFOA info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_SUBMENU;
        info.dwTypeData = text;
        info.cch = sizeof text;
        EXPECT_TRUE(GetMenuItemInfoA(menu, static_cast<UINT>(i), TRUE, &info));
        // Expects one level of popups only; a nested submenu would not show up in the returned
        // list.
        EXPECT_EQ(info.hSubMenu, nullptr) << text;
        items.push_back({text, info.wID, (info.fType & MFT_SEPARATOR) != 0});
    }
    return items;
}

TEST(Resources, MainMenu) {
    const std::vector<std::uint8_t> bytes = ResourceBytes(RT_MENU, "MainMenu");
    ASSERT_FALSE(bytes.empty());
    // Building the menu from the bytes already fetched ties the test to the Japanese resource
    // instead of whichever language the system would choose. The menu belongs to the test and is
    // destroyed at the end.
    HMENU menu = LoadMenuIndirectA(bytes.data());
    ASSERT_NE(menu, nullptr);

    struct Popup {
        const char* text;
        std::vector<MenuItem> items;
    };
    const std::vector<Popup> expected = {
        {"&File", {{"&Open\tCtrl+O", 8193, false}, {"", 0, true}, {"E&xit", 8194, false}}},
        {"&Play", {{"&Play\tCtrl+P", 8449, false}, {"&Stop\tCtrl+S", 8450, false}}},
        {"&Option", {{"MIDI &Setting", 8705, false}}},
        {"&Help", {{"&About", 8961, false}}},
    };
    // Must hold before the loop, which uses one index for both the menu and the table.
    ASSERT_EQ(GetMenuItemCount(menu), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char text[64] = {};
        MENUITEMINFOA info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STRING | MIIM_SUBMENU;
        info.dwTypeData = text;
        info.cch = sizeof text;
        ASSERT_TRUE(GetMenuItemInfoA(menu, static_cast<UINT>(i), TRUE, &info));
        EXPECT_STREQ(text, expected[i].text);
        ASSERT_NE(info.hSubMenu, nullptr) << text;
        const std::vector<MenuItem> items = Items(info.hSubMenu);
        ASSERT_EQ(items.size(), expected[i].items.size()) << text;
        for (std::size_t j = 0; j < items.size(); ++j) {
            EXPECT_EQ(items[j].separator, expected[i].items[j].separator) << text << " " << j;
            // For a separator only its kind is compared; its text and id in the table are
            // placeholders.
            if (!expected[i].items[j].separator) {
                EXPECT_EQ(items[j].text, expected[i].items[j].text);
                EXPECT_EQ(items[j].id, expected[i].items[j].id) << items[j].text;
                EXPECT_NE(items[j].id & 0x2000, 0u) << items[j].text;
            }
        }
    }
    DestroyMenu(menu);
}

TEST(Resources, MainAccel) {
    ASSERT_FALSE(ResourceBytes(RT_ACCELERATOR, "MainAccel").empty());
    HACCEL table = LoadAcceleratorsA(Self(), "MainAccel");
    ASSERT_NE(table, nullptr);
    ACCEL entries[8] = {};
    // Without a buffer the call returns the number of entries. Asking this first proves there are
    // exactly three, and the copy that follows has room for eight.
    ASSERT_EQ(CopyAcceleratorTableA(table, nullptr, 0), 3);
    ASSERT_EQ(CopyAcceleratorTableA(table, entries, 8), 3);
    const struct {
        WORD key;
        WORD command;
    } expected[] = {{'O', 8193}, {'P', 8449}, {'S', 8450}};
    for (int i = 0; i < 3; ++i) {
        // Compared exactly, so Shift or Alt in an entry fails. With FVIRTKEY the key is a
        // virtual-key code, which for a letter equals its capital.
        EXPECT_EQ(entries[i].fVirt, FCONTROL | FVIRTKEY) << i;
        EXPECT_EQ(entries[i].key, expected[i].key) << i;
        EXPECT_EQ(entries[i].cmd, expected[i].command) << i;
    }
    DestroyAcceleratorTable(table);
}

// The string table's blocks of sixteen strings; block n holds ids
// (n - 1) * 16 to n * 16 - 1.
TEST(Resources, StringTableHoldsFifteenStringsInTheirBlocks) {
    std::set<UINT> ids;
    // An id's block is id / 16 + 1: 0x2001 lies in 513 and 0x4012 in 1026.
    for (UINT block : {513u, 529u, 545u, 561u, 1025u, 1026u, 1027u, 1028u}) {
        const std::vector<std::uint8_t> bytes = ResourceBytes(RT_STRING, MAKEINTRESOURCEA(block));
        ASSERT_FALSE(bytes.empty()) << block;
        Reader in{bytes};
        for (UINT slot = 0; slot < 16; ++slot) {
            // Strings carry a length in front and no terminator. An unused slot is just a zero
            // length, so sixteen lengths are read in any block.
            const std::uint16_t length = in.Word();
            // The length counts 16-bit characters, hence two bytes for each.
            in.at += 2u * length;
            // Slot 2 of block 1026 gives 1025 * 16 + 2 = 16402, which is 0x4012.
            if (length != 0) ids.insert((block - 1) * 16 + slot);
        }
        EXPECT_FALSE(in.overrun) << block;
        // Needed besides the overrun flag, because skipping the last string can pass the end
        // without another read to notice it.
        EXPECT_LE(in.at, bytes.size()) << block;
    }
    // The first six ids are also the command ids of the menu items checked in MainMenu.
    const std::set<UINT> expected = {0x2001, 0x2002, 0x2101, 0x2102, 0x2201, 0x2301, 0x4001, 0x4011,
                                     0x4012, 0x4013, 0x4021, 0x4022, 0x4023, 0x4031, 0x4032};
    EXPECT_EQ(ids, expected);
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR found) {
    // The last parameter carries the address of the caller's set. Returning TRUE keeps the
    // enumeration going.
    reinterpret_cast<std::set<WORD>*>(found)->insert(language);
    return TRUE;
}

BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR found) {
    auto* names = reinterpret_cast<std::vector<std::string>*>(found);
    char text[16];
    // A name can be a small integer in place of a pointer, and reading that as text would crash.
    // Integers become text such as "#513", which fits the buffer since they have at most 16 bits.
    if (IS_INTRESOURCE(name)) {
        wsprintfA(text, "#%u", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name)));
        name = text;
    }
    // Makes a copy, which is essential because the local buffer is gone once the callback returns.
    names->push_back(name);
    return TRUE;
}

// A resource that does not exist gives an empty set, so comparing with the one expected language
// also catches a missing resource.
std::set<WORD> Languages(LPCSTR type, LPCSTR name) {
    std::set<WORD> languages;
    EnumResourceLanguagesA(Self(), type, name, CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
    return languages;
}

TEST(Resources, EveryResourceIsJapanese) {
    const std::set<WORD> japanese = {JAPANESE};
    for (const char* name : {"MainDialog", "MidiSettingDialog", "VersionDialog"}) {
        EXPECT_EQ(Languages(RT_DIALOG, name), japanese) << name;
    }
    EXPECT_EQ(Languages(RT_MENU, "MainMenu"), japanese);
    EXPECT_EQ(Languages(RT_ACCELERATOR, "MainAccel"), japanese);
    EXPECT_EQ(Languages(RT_VERSION, MAKEINTRESOURCEA(1)), japanese);

    // Every block of the string table, whichever there are.
    std::vector<std::string> blocks;
    EnumResourceNamesA(Self(), RT_STRING, CollectName, reinterpret_cast<LONG_PTR>(&blocks));
    EXPECT_EQ(blocks.size(), 8u);
    for (const std::string& block : blocks) {
        // A block with a text name would make the number conversion below throw, so the test stops
        // here with a clear failure instead.
        ASSERT_EQ(block[0], '#');
        const auto number = static_cast<ULONG_PTR>(std::stoul(block.substr(1)));
        EXPECT_EQ(Languages(RT_STRING, MAKEINTRESOURCEA(number)), japanese) << block;
    }
    // Nothing else of these kinds, in any language.
    for (LPCSTR type : {RT_DIALOG, RT_MENU, RT_ACCELERATOR, RT_VERSION}) {
        std::vector<std::string> names;
        EnumResourceNamesA(Self(), type, CollectName, reinterpret_cast<LONG_PTR>(&names));
        // With the names checked above, these counts leave no room for others: three dialogs, and
        // one resource of each other type.
        EXPECT_EQ(names.size(), type == RT_DIALOG ? 3u : 1u) << reinterpret_cast<ULONG_PTR>(type);
    }
}

TEST(Resources, VersionBlock) {
    char path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(Self(), path, MAX_PATH), 0u);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &handle);
    ASSERT_GT(size, 0u);
    // The queries below return pointers into this buffer, so it has to stay alive and unchanged
    // until the last comparison.
    std::vector<std::uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // 0.5.0.0: the major and minor parts in the high word, then the rest.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000005u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000005u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);

    WORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // The length is in bytes: one pair of 16-bit values, the language and then the code page. Only
    // the first pair is used.
    ASSERT_GE(length, 4u);
    EXPECT_EQ(translation[0], JAPANESE);
    char key[64];
    // The strings are filed under the language and code page as eight hex digits, so the path
    // starts with 0411 for Japanese. Taking both from the translation entry also checks that it
    // leads to an existing string block.
    wsprintfA(key, "\\StringFileInfo\\%04x%04x\\ProductName", translation[0], translation[1]);
    char* name = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), key, reinterpret_cast<void**>(&name), &length)) << key;
    EXPECT_STREQ(name, "RQV Player");
}

}  // namespace
