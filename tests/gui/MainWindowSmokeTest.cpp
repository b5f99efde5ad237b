#include "guisupport/GuiFixture.h"

namespace kelvane::test {
namespace {

using MainWindowSmoke = GuiFixture;

TEST_F(MainWindowSmoke, FirstStartShowsDefaults) {
    TForm1& main = CreateMainWindow();
    EXPECT_EQ(main.windowTitle(), "Kelvane");
    EXPECT_EQ(main.Edit1->text(), "");
    EXPECT_EQ(main.ComboBox3->currentText(), "win32");
    EXPECT_EQ(main.ComboBox1->currentIndex(), -1);
    EXPECT_EQ(main.ComboBox4->count(), 0);
}

}  // namespace
}  // namespace kelvane::test
