#include "app/Form1.h"
#include "ScriptedDialogs.h"
#include "TestEnvironment.h"
#include "app/Main.h"
#include "platform/SettingsStore.h"
#include "platform/Twips.h"
#include "platform/formats/AddressBook.h"
#include "recipients/Importers.h"
#include "windowkit/Form3.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <tuple>

using Icon = UserDialogs::Icon;
using Buttons = UserDialogs::Buttons;
using Answer = UserDialogs::Answer;

namespace
{

const QString Exit = QStringLiteral("本当にこのプログラムを終了して良いですか");
const QString ExitTitle = QStringLiteral("Velmoraの終了");
const QString Suspect = QStringLiteral("読込エラーの行があります。表示しますか？");
const QString Filter =
    QStringLiteral("EXCEL ファイル (*.xls)|*.xls|CSV ファイル (*.csv)|*.csv|vCard ファイル (*.vcf)|*.vcf|"
                   "EXCEL ファイル (*.xlsx)|*.xlsx|OpenDocument 表計算 (*.ods)|*.ods");

class Form1Test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        SettingsStore s;
        for (const char *k : {"svName", "fromName", "left", "top", "width", "height", "fontBold",
                              "fontItalic", "fontSize", "sendTimer"})
            s.setString(QStringLiteral("Form"), QString::fromLatin1(k), QStringLiteral("?"));
        s.remove(QStringLiteral("Form"), QStringLiteral("fontName"));
        registerFontSubstitutes();
    }

    QStringList comboItems(const Form1 &f)
    {
        QStringList out;
        for (int i = 0; i < f.Combo1->count(); ++i)
            out << f.Combo1->itemText(i);
        return out;
    }

    // Closes the text viewer that AddressRead opens, remembering what it showed.
    // Closes the text viewer as soon as it is shown (an import's own wait comes before it).
    void answerViewer(QString *caption, QString *text)
    {
        auto *poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, caption, text] {
            auto *viewer = qobject_cast<Form3 *>(QApplication::activeModalWidget());
            if (!viewer)
                return;
            *caption = viewer->windowTitle();
            *text = viewer->Text1->toPlainText();
            poll->deleteLater();
            viewer->Command1->click();
        });
        poll->start(5);
    }

    ScratchDir dir;
    SettingsStore settings;
    ScriptedDialogs dialogs;
};

} // namespace

TEST_F(Form1Test, EveryControlIsFoundByItsName)
{
    Form1 f(settings, dialogs, QString());
    for (const char *name :
         {"Text1",    "Text2",       "Text3",      "Text4",    "Text5",    "Combo1",   "CheckHTML",
          "Command1", "Command2",    "Command3",   "Command4", "Command5", "Command6", "Command7",
          "Command8", "cmdTextFont", "StatusBar1", "Label1",   "Label2",   "Label3",   "Line1"})
        EXPECT_NE(f.findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_FALSE(f.Command8->isVisibleTo(&f));
    EXPECT_EQ(f.Combo1->currentText(), QStringLiteral("読み込まれたメールアドレス"));
    EXPECT_TRUE(f.Combo1->lineEdit()->isReadOnly());
    EXPECT_EQ(f.statusText(), QString());
    EXPECT_TRUE(f.recipientTable().isInitial());
    dialogs.expectBox(Exit, ExitTitle, Icon::Question, Buttons::OkCancel, Answer::Ok);
    EXPECT_TRUE(f.close());
}

TEST_F(Form1Test, SettingsAreRestoredAtLoadAndSavedAtClose)
{
    // Values that do not parse fall back to the defaults.
    {
        Form1 f(settings, dialogs, QString());
        EXPECT_EQ(f.Text1->text(), QStringLiteral("?"));
        EXPECT_EQ(f.size(), QSize(twipsToPixels(7350), twipsToPixels(7560)));
        EXPECT_EQ(f.pos(), QPoint(0, 0));
        EXPECT_EQ(f.Text4->font().family(), QStringLiteral("ＭＳ ゴシック"));
        EXPECT_EQ(f.Text4->font().pointSizeF(), 9.0);
        EXPECT_EQ(f.mailing().sendInterval(), 0);
        f.Text1->setText(QStringLiteral("smtp.example.jp"));
        f.Text2->setText(QStringLiteral("山田 太郎 <yamada@example.jp>"));
        f.move(30, 45);
        f.resize(600, 520);
        QFont font(QStringLiteral("IPAPGothic"));
        font.setPointSizeF(12);
        font.setBold(true);
        f.Text4->setFont(font);
        f.mailing().setSendInterval(15);
        dialogs.expectBox(Exit, ExitTitle, Icon::Question, Buttons::OkCancel, Answer::Ok);
        EXPECT_TRUE(f.close());
    }
    const QString sec = QStringLiteral("Form");
    EXPECT_EQ(settings.getString(sec, QStringLiteral("svName"), {}), QStringLiteral("smtp.example.jp"));
    EXPECT_EQ(settings.getString(sec, QStringLiteral("left"), {}), QStringLiteral("450"));
    EXPECT_EQ(settings.getString(sec, QStringLiteral("top"), {}), QStringLiteral("675"));
    EXPECT_EQ(settings.getString(sec, QStringLiteral("width"), {}), QStringLiteral("9000"));
    EXPECT_EQ(settings.getString(sec, QStringLiteral("fontBold"), {}), QStringLiteral("True"));
    EXPECT_EQ(settings.getString(sec, QStringLiteral("fontItalic"), {}), QStringLiteral("False"));
    EXPECT_EQ(settings.getString(sec, QStringLiteral("fontSize"), {}), QStringLiteral("12"));
    EXPECT_EQ(settings.getString(sec, QStringLiteral("sendTimer"), {}), QStringLiteral("15"));

    Form1 again(settings, dialogs, QString());
    EXPECT_EQ(again.Text2->text(), QStringLiteral("山田 太郎 <yamada@example.jp>"));
    EXPECT_EQ(again.pos(), QPoint(30, 45));
    EXPECT_EQ(again.size(), QSize(600, 520));
    EXPECT_EQ(again.Text4->font().family(), QStringLiteral("IPAPGothic"));
    EXPECT_TRUE(again.Text4->font().bold());
    EXPECT_EQ(again.mailing().sendInterval(), 15);
    dialogs.expectBox(Exit, ExitTitle, Icon::Question, Buttons::OkCancel, Answer::Ok);
    again.close();
}

TEST_F(Form1Test, TheServerPasswordIsNotSavedAndTheSettingsFileIsPrivate)
{
    Form1 f(settings, dialogs, QString());
    f.Text1->setText(QStringLiteral("smtps://taro:himitsu@mail.example.jp:465"));
    dialogs.expectBox(Exit, ExitTitle, Icon::Question, Buttons::OkCancel, Answer::Ok);
    EXPECT_TRUE(f.close());
    QFile ini(settings.fileName());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QByteArray bytes = ini.readAll();
    EXPECT_TRUE(bytes.contains("svName=smtps://taro@mail.example.jp:465") && !bytes.contains("himitsu"))
        << bytes.data();
    EXPECT_EQ(ini.permissions() & 0x77, 0);
}

TEST_F(Form1Test, CloseRequestAsksAndCancelKeepsTheWindowAndTheSettings)
{
    Form1 f(settings, dialogs, QString());
    f.show();
    f.Text1->setText(QStringLiteral("changed"));
    dialogs.expectBox(Exit, ExitTitle, Icon::Question, Buttons::OkCancel, Answer::Cancel);
    f.Command3->click();
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(settings.getString(QStringLiteral("Form"), QStringLiteral("svName"), {}), QStringLiteral("?"));

    // While a run or a timer wait goes on, closing stops it instead, without a question.
    f.mailing().setSendFlag(-1);
    f.mailing().setTimerFlag(-1);
    EXPECT_FALSE(f.close());
    EXPECT_EQ(f.mailing().sendFlag(), 0);
    EXPECT_EQ(f.mailing().timerFlag(), 0);
    EXPECT_TRUE(f.isVisible());

    dialogs.expectBox(Exit, ExitTitle, Icon::Question, Buttons::OkCancel, Answer::Ok);
    f.findChild<QAction *>(QStringLiteral("mnuExit"))->trigger();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(settings.getString(QStringLiteral("Form"), QStringLiteral("svName"), {}),
              QStringLiteral("changed"));
}

TEST_F(Form1Test, AddressReadFillsTheListReportsAndShowsSuspectRows)
{
    const QString csv =
        dir.write(QStringLiteral("名簿 一覧.csv"),
                  toCp932(QStringLiteral("メール,氏名\r\n a@example.jp ,山田\r\nb.example.jp,鈴木\r\n"
                                         ",空\r\n")));
    // The command line names the file whole, spaces included, and it is read at load.
    dialogs.expectBox(Suspect, QStringLiteral("読込エラー"), Icon::Warning, Buttons::YesNo, Answer::Yes);
    QString caption, text;
    answerViewer(&caption, &text);
    Form1 f(settings, dialogs, csv);
    EXPECT_EQ(caption, QStringLiteral("読込エラー"));
    EXPECT_EQ(text, QStringLiteral("2行目の [b.example.jp] はメールアドレスでない可能性があります。\n"
                                   "3行目の [] はメールアドレスでない可能性があります。\n"));
    EXPECT_EQ(f.statusText(), QStringLiteral("読込完了：3件中、正常1件、エラー2件。"));
    // Assistive technology reads the status line's own text, not a fixed name.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(f.StatusText)->text(QAccessible::Name), f.statusText());
    EXPECT_EQ(comboItems(f), QStringList({"a@example.jp", "b.example.jp", ""}));
    EXPECT_EQ(f.Combo1->currentText(), QStringLiteral("a@example.jp"));
    EXPECT_TRUE(f.Combo1->lineEdit()->isReadOnly());
    EXPECT_EQ(f.recipientTable().cell(1, 2), QStringLiteral("山田"));

    // Answering No shows nothing; a second load replaces the list whole.
    const QString second = dir.write(QStringLiteral("b.CSV"), "mail\r\nx\r\n");
    dialogs.expectBox(Suspect, QStringLiteral("読込エラー"), Icon::Warning, Buttons::YesNo, Answer::No);
    EXPECT_EQ(f.AddressRead(second), 0);
    EXPECT_EQ(comboItems(f), QStringList({"x"}));
    EXPECT_EQ(f.statusText(), QStringLiteral("読込完了：1件中、正常0件、エラー1件。"));
}

TEST_F(Form1Test, CommandLineThatNamesNoFileLoadsNothing)
{
    const QString csv = dir.write(QStringLiteral("a.csv"), "mail\r\na@b\r\n");
    Form1 quoted(settings, dialogs, u'"' + csv + u'"');
    EXPECT_TRUE(quoted.recipientTable().isInitial());
    EXPECT_EQ(quoted.statusText(), QString());
    Form1 plain(settings, dialogs, csv);
    EXPECT_EQ(plain.recipientTable().lastRow(), 1);
}

TEST_F(Form1Test, FailedImportLeavesTableAndListAsTheyWere)
{
    const QString good = dir.write(QStringLiteral("good.csv"), "mail,name\r\na@example.jp,A\r\n");
    Form1 f(settings, dialogs, good);
    ASSERT_EQ(f.statusText(), QStringLiteral("読込完了：1件中、正常1件、エラー0件。"));

    const QString bad =
        dir.write(QStringLiteral("bad.csv"), "mail,name\r\nb@example.jp,B\r\nc@example.jp\r\n");
    dialogs.expectBox(QStringLiteral("3行目の項目数が足りません（1行目の項目数 2 に対して 1）。"),
                      QStringLiteral("1002"), Icon::Critical, Buttons::Ok, Answer::Ok);
    EXPECT_EQ(f.AddressRead(bad), -1);
    EXPECT_EQ(f.recipientTable().cell(1, 1), QStringLiteral("a@example.jp"));
    EXPECT_EQ(comboItems(f), QStringList({"a@example.jp"}));
    EXPECT_EQ(f.statusText(), QStringLiteral("CSV形式のファイルを確認しています..."));

    // A table with recipients but no address column never replaces the loaded one.
    const QString noColumns = dir.write(QStringLiteral("nocol.csv"), "\r\nrow\r\n");
    dialogs.expectBox(Failure::noAddressColumn().description, QStringLiteral("9"), Icon::Critical,
                      Buttons::Ok, Answer::Ok);
    EXPECT_EQ(f.AddressRead(noColumns), -1);
    EXPECT_EQ(f.recipientTable().cell(1, 1), QStringLiteral("a@example.jp"));
    EXPECT_EQ(comboItems(f), QStringList({"a@example.jp"}));

    const QString notXls = dir.write(QStringLiteral("fake.XLS"), "mail\r\n");
    dialogs.expectBox(::ExcelDataGet(notXls).failure().description, QStringLiteral("321"), Icon::Critical,
                      Buttons::Ok, Answer::Ok);
    EXPECT_EQ(f.AddressRead(notXls), -1);
    EXPECT_EQ(f.recipientTable().lastRow(), 1);

    // A workbook that crashes the .xls parser: the window lives on with its table.
    const QString crash = testDataPath(QStringLiteral("damaged_crash_in_open.xls"));
    dialogs.expectBox(crash + QStringLiteral("を読み込めませんでした。ファイルが壊れている可能性があります"),
                      QStringLiteral("321"), Icon::Critical, Buttons::Ok, Answer::Ok);
    EXPECT_EQ(f.AddressRead(crash), -1);
    EXPECT_EQ(f.recipientTable().cell(1, 1), QStringLiteral("a@example.jp"));
    EXPECT_EQ(comboItems(f), QStringList({"a@example.jp"}));

    // Hostile .xlsx and .ods files: the reader's limit is named, and the table stays.
    for (const auto &[name, status, reason] :
         {std::tuple{"bomb.xlsx", "EXCEL形式のファイルを確認しています...",
                     "展開すると上限の 512 MB を超える大きさになります。"},
          std::tuple{"repeat.ods", "OpenDocument形式のファイルを確認しています...",
                     "値のあるセルの繰り返しがワークシートの右端（16384 列）を超えています。"}}) {
        const QString hostile = workbookFixture(QString::fromUtf8(name));
        dialogs.expectBox(Failure::workbookLimit(hostile, QString::fromUtf8(reason)).description,
                          QStringLiteral("321"), Icon::Critical, Buttons::Ok, Answer::Ok);
        EXPECT_EQ(f.AddressRead(hostile), -1);
        EXPECT_EQ(f.statusText(), QString::fromUtf8(status));
        EXPECT_EQ(comboItems(f), QStringList({"a@example.jp"}));
    }
}

TEST_F(Form1Test, SourcesWithoutImporterRecountTheCurrentTable)
{
    const QString good = dir.write(QStringLiteral("good.csv"), "mail\r\na@example.jp\r\nb@example.jp\r\n");
    Form1 f(settings, dialogs, good);
    f.setStatusText(QStringLiteral("old"));
    EXPECT_EQ(f.AddressRead(dir.write(QStringLiteral("list.xlsm"), "PK")), 0);
    EXPECT_EQ(f.statusText(), QStringLiteral("読込完了：2件中、正常2件、エラー0件。"));
    EXPECT_EQ(comboItems(f), QStringList({"a@example.jp", "b@example.jp"}));
}

TEST_F(Form1Test, ExcelWorkbookLoadsThroughTheReadButtonAndTheMenu)
{
    Form1 f(settings, dialogs, QString());
    f.show();
    const QString xls = testDataPath(QStringLiteral("recipients.xls"));
    dialogs.expectOpenFile(Filter, xls);
    dialogs.expectBox(Suspect, QStringLiteral("読込エラー"), Icon::Warning, Buttons::YesNo, Answer::No);
    f.Command2->click();
    EXPECT_EQ(f.statusText(), QStringLiteral("読込完了：3件中、正常2件、エラー1件。"));
    EXPECT_EQ(f.Combo1->currentText(), QStringLiteral("yamada@example.jp"));

    // A cancelled dialog changes nothing but the cleared status line.
    dialogs.expectOpenFile(Filter, QString());
    f.findChild<QAction *>(QStringLiteral("mnuFileAddressRead"))->trigger();
    EXPECT_EQ(f.statusText(), QString());
    EXPECT_EQ(f.Combo1->count(), 3);

    // Ctrl+A reaches the menu item even while a text field has the focus.
    const QString csv = dir.write(QStringLiteral("c.csv"), "mail\r\nz@example.jp\r\n");
    dialogs.expectOpenFile(Filter, csv);
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    f.Text1->setFocus();
    QTest::keyClick(f.Text1, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(f.Combo1->count(), 1);
    dialogs.expectBox(Exit, ExitTitle, Icon::Question, Buttons::OkCancel, Answer::Ok);
    f.close();
}

TEST_F(Form1Test, OutlookMenuReadsTheDesktopBookAndAFailedReadKeepsTheTable)
{
    // The desktop's books are looked for in a scratch home; the test's own home comes back after.
    struct HomeGuard {
        QByteArray home = qgetenv("HOME"), data = qgetenv("XDG_DATA_HOME");
        ~HomeGuard()
        {
            qputenv("HOME", home);
            qputenv("XDG_DATA_HOME", data);
        }
    } guard;
    ScratchDir home;
    qputenv("HOME", QFile::encodeName(home.root()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path(QStringLiteral(".local/share"))));

    const QString good = dir.write(QStringLiteral("good.csv"), "mail,name\r\na@example.jp,A\r\n");
    Form1 f(settings, dialogs, good);
    AddressBookPlaces places = AddressBookPlaces::fromEnvironment();
    dialogs.expectBox(
        Failure::addressBookNotFound(places.thunderbirdProfileLists() << places.evolutionBook()).description,
        QStringLiteral("429"), Icon::Critical, Buttons::Ok, Answer::Ok);
    f.mnuFileAddressReadOutlook->trigger();
    EXPECT_EQ(f.recipientTable().cell(1, 1), QStringLiteral("a@example.jp"));
    EXPECT_EQ(comboItems(f), QStringList({"a@example.jp"}));
    EXPECT_EQ(f.statusText(), QStringLiteral("読み込み試行中・・・しばらくお待ちください"));

    ASSERT_EQ(QProcess::execute(QStringLiteral("/usr/bin/python3"),
                                {testDataPath(QStringLiteral("make_abook.py")), home.root()}),
              0);
    f.mnuFileAddressReadOutlook->trigger();
    EXPECT_EQ(f.statusText(), QStringLiteral("読込完了：5件中、正常5件、エラー0件。"));
    EXPECT_EQ(comboItems(f),
              QStringList({"yamada@example.jp", "takahashi@example.co.jp", "noname@example.com",
                           "nodisplay@example.org", "suzuki@example.jp"}));
    EXPECT_EQ(f.recipientTable().cell(0, 2), QStringLiteral("Name"));
    EXPECT_EQ(f.recipientTable().cell(1, 2), QStringLiteral("山田 太郎"));
}

TEST_F(Form1Test, VCardFileLoadsThroughTheReadButton)
{
    Form1 f(settings, dialogs, QString());
    const QString vcf =
        dir.write(QStringLiteral("連絡先.vcf"),
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + QStringLiteral("山田 太郎").toUtf8() +
                      "\r\nEMAIL:yamada@example.jp\r\nEND:VCARD\r\n"
                      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:No At\r\nEMAIL:no-at.example.jp\r\nEND:VCARD\r\n");
    dialogs.expectOpenFile(Filter, vcf);
    dialogs.expectBox(Suspect, QStringLiteral("読込エラー"), Icon::Warning, Buttons::YesNo, Answer::No);
    f.Command2->click();
    EXPECT_EQ(f.statusText(), QStringLiteral("読込完了：2件中、正常1件、エラー1件。"));
    EXPECT_EQ(comboItems(f), QStringList({"yamada@example.jp", "no-at.example.jp"}));
}
