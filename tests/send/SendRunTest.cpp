#include "Form1.h"
#include "Form3.h"
#include "MailTestSupport.h"
#include "ManualClock.h"
#include "ScriptedDialogs.h"
#include "SendFailure.h"
#include "SendMail.h"
#include "SettingsStore.h"
#include "TestEnvironment.h"
#include "TestSmtpServer.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using Icon = UserDialogs::Icon;
using Buttons = UserDialogs::Buttons;
using Answer = UserDialogs::Answer;

namespace
{

const QString OK = QStringLiteral("送信OK");
const QString NG = QStringLiteral("送信NG");
const QString StopQuestion =
    QStringLiteral("本当に送信を中止して良いですか？\r\n中止したら、既に送信済みの宛先に再度同じ内容の"
                   "メールが送られないように注意してください。");
const QString StopTitle = QStringLiteral("送信中止");
const QString ErrorQuestion = QStringLiteral("送信エラーの行があります。表示しますか？");
const QString ErrorTitle = QStringLiteral("送信エラー");

// The question after a server failure holds the library's reason, whose detail (libcurl's own
// text) is not known in advance: those boxes are answered from their own queue and kept.
class RunDialogs : public ScriptedDialogs
{
  public:
    Answer messageBox(QWidget *owner, const Message &message) override
    {
        if (message.title == QStringLiteral("送信エラー") &&
            message.text.contains(QStringLiteral("送信を続けますか"))) {
            serverQuestions.append(message);
            EXPECT_EQ(int(message.icon), int(Icon::Warning));
            EXPECT_EQ(int(message.buttons), int(Buttons::YesNo));
            if (goOnAnswers.isEmpty()) {
                ADD_FAILURE() << "unexpected server question: " << message.text.toStdString();
                return Answer::No;
            }
            return goOnAnswers.takeFirst();
        }
        return ScriptedDialogs::messageBox(owner, message);
    }
    QList<Message> serverQuestions;
    QList<Answer> goOnAnswers;
};

// The suite's loopback server and a fresh session per test come from the mail library's fixture.
class SendRunTest : public MailServerTest
{
  protected:
    void SetUp() override
    {
        MailServerTest::SetUp();
        SendMailOptions o;
        o.connectTimeoutSeconds = 2;
        o.responseTimeoutSeconds = 2;
        setSendMailOptions(o);
    }
    void TearDown() override { form.reset(); }

    // A window with `rows` recipients r1@example.jp … loaded from a CP932 CSV file, sending to the
    // loopback server.
    Form1 &window(int rows, const QStringList &addresses = {})
    {
        QString csv = QStringLiteral("メールアドレス,氏名\r\n");
        for (int k = 1; k <= rows; ++k) {
            const QString a =
                k <= addresses.size() ? addresses[k - 1] : QStringLiteral("r%1@example.jp").arg(k);
            csv += a + QStringLiteral(",宛先%1\r\n").arg(k);
        }
        const QString path = dir.write("recipients.csv", toCp932(csv));
        if (addresses.contains(QString()))
            dialogs.expectBox(QStringLiteral("読込エラーの行があります。表示しますか？"),
                              QStringLiteral("読込エラー"), Icon::Warning, Buttons::YesNo, Answer::No);
        form = std::make_unique<Form1>(settings, dialogs, path);
        form->setClock(clock);
        form->Text1->setText(server->hostPort());
        form->Text2->setText(QStringLiteral("株式会社ベルモラ商事 <info@example.jp>"));
        form->Text3->setText(QStringLiteral("<%氏名%>様へのご案内"));
        form->Text4->setPlainText(QStringLiteral("<%氏名%>様\nいつもお世話になっております。"));
        form->Text5->setPlainText(QString());
        form->sendInterval = 0;
        form->show();
        return *form;
    }

    bool running() const { return !form->Command8->isHidden(); }
    void waitUntilIdle()
    {
        EXPECT_TRUE(QTest::qWaitFor([this] { return !running(); }, 30000)) << "the run never ended";
    }
    void waitForStatus(int row, const QString &status)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return form->recipientTable().cell(row, 0) == status; }, 30000))
            << "row " << row;
    }
    QStringList statuses() const
    {
        QStringList out;
        for (int k = 1; k <= form->recipientTable().lastRow(); ++k)
            out << form->recipientTable().cell(k, 0);
        return out;
    }
    // Closes the text viewer as soon as it is shown, keeping its caption and text.
    void readViewer(QString *caption, QString *text)
    {
        auto *poll = new QTimer(form.get());
        QObject::connect(poll, &QTimer::timeout, poll, [poll, caption, text] {
            if (auto *viewer = qobject_cast<Form3 *>(QApplication::activeModalWidget())) {
                *caption = viewer->windowTitle();
                *text = viewer->Text1->toPlainText();
                poll->stop();
                viewer->Command1->click();
            }
        });
        poll->start(10);
    }

    ManualClock clock{QDateTime(QDate(2026, 12, 8), QTime(10, 0, 50))};
    ScratchDir dir;
    SettingsStore settings;
    RunDialogs dialogs;
    std::unique_ptr<Form1> form;
};

TEST_F(SendRunTest, WholeRunMarksEveryRowAndKeepsTheReasonsOfTwoFailures)
{
    Form1 &f = window(5, {"r1@example.jp", "r2@example.jp", "r3@example.jp", "r4@example.jp", ""});
    server->rule("RCPT", "reply", "550 5.1.1 <r3@example.jp>: Recipient address rejected: User unknown",
                 "r3@");

    f.Command1->click();
    // While it runs, nothing can start another run or change its inputs; the stop button shows.
    EXPECT_FALSE(f.Command1->isEnabled());
    EXPECT_FALSE(f.Text4->isEnabled());
    EXPECT_FALSE(f.mnuMailSend->menuAction()->isEnabled());
    EXPECT_EQ(f.Command8->text(), QStringLiteral("送信を中止する"));
    EXPECT_FALSE(f.ProgressBar1->isHidden());
    EXPECT_EQ(f.ProgressBar1->maximum(), 5);

    dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    QString caption, text;
    readViewer(&caption, &text);
    waitUntilIdle();

    EXPECT_EQ(statuses(), QStringList({OK, OK, NG, OK, NG}));
    EXPECT_EQ(f.statusText(), QStringLiteral("送信完了：5件中、正常3件、エラー2件。"));
    // Screen readers read the status line by its accessible name: the text it shows now.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(f.StatusText)->text(QAccessible::Name), f.statusText());
    EXPECT_EQ(caption, ErrorTitle);
    const QStringList lines = QString(text).remove(u'\r').split(u'\n');
    ASSERT_EQ(lines.size(), 3) << str(text);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("3行目の [r3@example.jp] "))) << str(lines[0]);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("550 5.1.1"))) << str(lines[0]);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("5行目の [] "))) << str(lines[1]);
    EXPECT_EQ(lines[2], QString());
    // The list window's tooltip reads the same reason from the table.
    EXPECT_TRUE(f.recipientTable().reason(3).contains(QStringLiteral("550 5.1.1")));
    EXPECT_EQ(f.recipientTable().reason(2), QString());
    EXPECT_TRUE(f.Command1->isEnabled());
    EXPECT_TRUE(f.ProgressBar1->isHidden());
    EXPECT_EQ(f.windowTitle(), QStringLiteral("Velmora"));
    EXPECT_EQ(f.sendFlag, 0);

    // Each accepted mail carries its own row's merge.
    ASSERT_EQ(server->messages(), 3);
    const QJsonObject third = decodeMessage(server->messagePath(3));
    EXPECT_EQ(headerValues(third, "Subject"), QStringList({QStringLiteral("宛先4様へのご案内")}));
}

TEST_F(SendRunTest, SecondRunSendsEveryRowAgain)
{
    Form1 &f = window(3);
    f.Command1_Click();
    waitUntilIdle();
    f.mnuMailSendStart->trigger();
    waitUntilIdle();
    EXPECT_EQ(server->messages(), 6);
    EXPECT_EQ(statuses(), QStringList({OK, OK, OK}));
    EXPECT_EQ(f.statusText(), QStringLiteral("送信完了：3件中、正常3件、エラー0件。"));
}

TEST_F(SendRunTest, StopDuringTheIntervalAnsweredYesEndsTheRun)
{
    Form1 &f = window(4);
    f.sendInterval = 10;
    f.Command1_Click();
    waitForStatus(1, OK);
    clock.advance(10 * 1000);
    waitForStatus(2, OK);
    QTest::qWait(50);
    EXPECT_EQ(server->messages(), 2); // waiting the interval, not sending

    dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    f.Command8->click();
    waitUntilIdle();
    EXPECT_EQ(f.statusText(), QStringLiteral("送信を中止しました。正常2件、エラー0件。"));
    EXPECT_EQ(statuses(), QStringList({OK, OK, QString(), QString()}));
    EXPECT_EQ(server->messages(), 2);
    EXPECT_EQ(clock.pendingAlarms(), 0);
}

TEST_F(SendRunTest, StopAnsweredNoGoesOnAndThereIsNoWaitAfterTheLastRow)
{
    Form1 &f = window(3);
    f.sendInterval = 5;
    f.Command1_Click();
    waitForStatus(1, OK);
    dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    f.Command8_Click();
    QTest::qWait(50);
    dialogs.verifyDone();
    EXPECT_EQ(f.sendFlag, -1);
    EXPECT_EQ(server->messages(), 1); // the wait goes on after No
    clock.advance(5 * 1000);
    waitForStatus(2, OK);
    clock.advance(5 * 1000);
    waitUntilIdle(); // row 3 is the last: no wait after it
    EXPECT_EQ(f.statusText(), QStringLiteral("送信完了：3件中、正常3件、エラー0件。"));
}

TEST_F(SendRunTest, StopDuringASendIsAskedAfterThatRowWithoutAnInterval)
{
    Form1 &f = window(3);
    f.Command1_Click(); // row 1 is now in flight on the worker
    f.Command8_Click();
    EXPECT_EQ(f.sendFlag, 0);
    dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({OK, QString(), QString()}));
    EXPECT_EQ(f.statusText(), QStringLiteral("送信を中止しました。正常1件、エラー0件。"));
    EXPECT_EQ(server->messages(), 1);
}

TEST_F(SendRunTest, StopInAFastRunLeavesExactlyTheSentRowsMarked)
{
    Form1 &f = window(200);
    f.Command1_Click();
    waitForStatus(10, OK);
    dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    f.Command8_Click();
    waitUntilIdle();
    const QStringList s = statuses();
    const int sent = int(s.count(OK));
    EXPECT_EQ(sent, server->messages());
    EXPECT_LT(sent, 200);
    EXPECT_EQ(s.mid(0, sent), QStringList(sent, OK));
    EXPECT_EQ(s.mid(sent), QStringList(200 - sent, QString()));
    EXPECT_EQ(f.statusText(), QStringLiteral("送信を中止しました。正常%1件、エラー0件。").arg(sent));
}

TEST_F(SendRunTest, CloseDuringARunStopsInsteadOfClosing)
{
    Form1 &f = window(3);
    f.Command1_Click();
    EXPECT_FALSE(f.close()); // no exit question while running
    EXPECT_TRUE(f.isVisible());
    dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    waitUntilIdle();
    EXPECT_EQ(f.statusText(), QStringLiteral("送信完了：3件中、正常3件、エラー0件。"));
    dialogs.expectBox(QStringLiteral("本当にこのプログラムを終了して良いですか"),
                      QStringLiteral("Velmoraの終了"), Icon::Question, Buttons::OkCancel, Answer::Cancel);
    EXPECT_FALSE(f.close());
}

TEST_F(SendRunTest, EveryCloseRequestWhileAMailIsInFlightIsAStopRequest)
{
    Form1 &f = window(2);
    server->rule("DATA_END", "stall"); // row 1 gets no final reply until the 2 s time-out
    f.Command1_Click();
    f.Command8_Click(); // the stop button: sendFlag is 0 while the mail is still on its way
    EXPECT_FALSE(f.close());
    EXPECT_FALSE(f.close()); // neither request brings the exit question
    EXPECT_TRUE(f.isVisible());
    // The row ends without a reply (it may have arrived); then the stop question, and nothing more.
    dialogs.goOnAnswers = {Answer::Yes};
    dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({NG, QString()}));
    EXPECT_EQ(f.statusText(), QStringLiteral("送信を中止しました。正常0件、エラー1件。"));
    dialogs.expectBox(QStringLiteral("本当にこのプログラムを終了して良いですか"),
                      QStringLiteral("Velmoraの終了"), Icon::Question, Buttons::OkCancel, Answer::Cancel);
    EXPECT_FALSE(f.close());
}

TEST_F(SendRunTest, UnreachableServerAsksWhetherToGoOn)
{
    Form1 &f = window(4);
    f.Text1->setText(QStringLiteral("  127.0.0.1:%1 ").arg(closedPort()));
    dialogs.goOnAnswers = {Answer::Yes, Answer::No};
    dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    f.Command1_Click();
    waitUntilIdle();
    const QList<UserDialogs::Message> &asked = dialogs.serverQuestions;
    ASSERT_EQ(asked.size(), 2);
    EXPECT_TRUE(asked[0].text.startsWith(
        QStringLiteral("1行目の [r1@example.jp] を送信できませんでした。\r\nメールサーバー 127.0.0.1:")))
        << str(asked[0].text);
    EXPECT_TRUE(
        asked[0].text.endsWith(QStringLiteral("送信を続けますか？\r\n（「いいえ」で送信を中止します）")));
    EXPECT_TRUE(asked[1].text.startsWith(QStringLiteral("2行目の [r2@example.jp] "))) << str(asked[1].text);
    EXPECT_EQ(statuses(), QStringList({NG, NG, QString(), QString()}));
    EXPECT_EQ(f.statusText(), QStringLiteral("送信を中止しました。正常0件、エラー2件。"));
    EXPECT_EQ(f.sendFlag, 0);
}

TEST_F(SendRunTest, ARefusedServerTextIsQuotedWithItsPasswordMasked)
{
    Form1 &f = window(2);
    f.Text1->setText(QStringLiteral("smtps://taro:himitsu@127.0.0.1:99999"));
    dialogs.goOnAnswers = {Answer::No};
    dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    QString caption, text;
    readViewer(&caption, &text);
    f.Command1_Click();
    waitUntilIdle();
    ASSERT_EQ(dialogs.serverQuestions.size(), 1);
    // The question, the error list and the reason the list window's tooltip shows.
    for (const QString &message : {dialogs.serverQuestions[0].text, text, f.recipientTable().reason(1)})
        EXPECT_TRUE(message.contains(QStringLiteral("「smtps://taro:***@127.0.0.1:99999」")) &&
                    !message.contains(u"himitsu"))
            << str(message);
}

TEST_F(SendRunTest, OutboxIsATrialThatMarksNoRow)
{
    Form1 &f = window(3);
    const QString folder = dir.path("outbox");
    f.Text1->setText(QStringLiteral("file://") + folder);
    f.Command1_Click();
    waitUntilIdle();
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("*.eml")}, QDir::Files).size(), 3);
    EXPECT_EQ(statuses(), QStringList({QString(), QString(), QString()}));
    EXPECT_EQ(f.statusText(),
              QStringLiteral("試行完了：3件中、3件を「%1」に保存、エラー0件。メールは送信していません。")
                  .arg(folder));
}

TEST_F(SendRunTest, RefusedInputsChangeNothingButTheAttachmentBox)
{
    Form1 &f = window(2);
    f.Text5->setPlainText(dir.write("a.txt", "a") + u',');
    dialogs.expectBox(QStringLiteral("指定した添付ファイルが正しくありません"), QString(), Icon::Critical,
                      Buttons::Ok, Answer::Ok);
    f.Command1_Click();
    EXPECT_EQ(f.Text5->toPlainText(), QString());
    EXPECT_TRUE(f.Command8->isHidden());
    EXPECT_TRUE(f.Command1->isEnabled());

    f.Text1->setText(QString());
    dialogs.expectBox(QStringLiteral("メールサーバーを指定してください。例）mail.example.co.jp"), QString(),
                      Icon::Warning, Buttons::Ok, Answer::Ok);
    f.Command1_Click();
    EXPECT_EQ(server->messages(), 0);
    EXPECT_EQ(statuses(), QStringList({QString(), QString()}));
    EXPECT_EQ(f.statusText(), QString());
}

TEST_F(SendRunTest, TheAttachmentBoxHintNamesNoAttachment)
{
    Form1 &f = window(2);
    const QString hint =
        QStringLiteral("添付ファイル名(指定不要)　複数ファイル指定はスペース無しのカンマで区切る");
    // The hint is the box's placeholder: a first run after start-up sends with no attachment.
    EXPECT_EQ(f.Text5->toPlainText(), QString());
    EXPECT_EQ(f.Text5->placeholderText(), hint);
    f.Command1_Click();
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({OK, OK}));
    dialogs.expectOpenFile(QStringLiteral("すべてのファイル (*.*)|*.*"), QStringLiteral("/tmp/a.pdf"));
    f.Command4_Click();
    EXPECT_EQ(f.Text5->toPlainText(), QStringLiteral("/tmp/a.pdf"));
}

TEST_F(SendRunTest, AttachmentChooserAppendsFromButtonAndMenu)
{
    Form1 &f = window(1);
    const QString all = QStringLiteral("すべてのファイル (*.*)|*.*");
    dialogs.expectOpenFile(all, QStringLiteral("/tmp/a.pdf"));
    f.Command4->click();
    dialogs.expectOpenFile(all, QStringLiteral("/tmp/b.txt"));
    f.mnuFileIncSet->trigger();
    dialogs.expectOpenFile(all, QString());
    f.Command4->click();
    EXPECT_EQ(f.Text5->toPlainText(), QStringLiteral("/tmp/a.pdf,/tmp/b.txt"));
}

TEST_F(SendRunTest, TimerStartWaitsTheHoursAndThenRuns)
{
    Form1 &f = window(2);
    f.timerHours = 1;
    f.mnuMailSendTimer->trigger();
    EXPECT_EQ(f.statusText(), QStringLiteral("開始予定時刻：2026/12/08 11:00:50"));
    EXPECT_EQ(f.Command8->text(), QStringLiteral("送信タイマーを停止する"));
    EXPECT_FALSE(f.Command1->isEnabled());
    EXPECT_EQ(f.timerFlag, -1);
    QTest::qWait(20);
    clock.advance((59 * 60 + 9) * 1000);
    QTest::qWait(20);
    EXPECT_EQ(server->messages(), 0);
    clock.advance(1000); // 11:00:00
    waitForStatus(2, OK);
    waitUntilIdle();
    EXPECT_EQ(f.statusText(), QStringLiteral("送信完了：2件中、正常2件、エラー0件。"));
    EXPECT_EQ(f.timerFlag, 0);
    EXPECT_TRUE(f.Command1->isEnabled());
}

TEST_F(SendRunTest, ClosingDuringTheTimerStopsItAndSendsNothing)
{
    Form1 &f = window(2);
    f.timerHours = 2;
    f.mnuMailSendTimer_Click();
    QTest::qWait(20);
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.Command8->isHidden(); }, 5000));
    EXPECT_EQ(f.statusText(), QStringLiteral("送信タイマーを停止しました"));
    EXPECT_EQ(f.timerFlag, 0);
    EXPECT_TRUE(f.Command1->isEnabled());
    clock.advance(3 * 3600 * 1000);
    QTest::qWait(20);
    EXPECT_EQ(server->messages(), 0);
}

} // namespace

namespace
{

TEST_F(SendRunTest, TableFromASourceWithoutImporterDoesNotBreakTheRun)
{
    form = std::make_unique<Form1>(settings, dialogs, QString());
    Form1 &f = *form;
    f.setClock(clock);
    // No importer: the initial table stays, its one empty address reported as suspect.
    dialogs.expectBox(QStringLiteral("読込エラーの行があります。表示しますか？"),
                      QStringLiteral("読込エラー"), Icon::Warning, Buttons::YesNo, Answer::No);
    f.AddressRead(dir.write("list.zzz", "a@example.jp\r\n"));
    f.Text1->setText(server->hostPort());
    f.Text2->setText(QStringLiteral("見本 <info@example.jp>"));
    f.Text5->setPlainText(QString());
    // Its one empty row is refused by the library and reported, and never marked in a status
    // column the table does not have.
    dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    f.Command1_Click();
    waitUntilIdle();
    EXPECT_EQ(f.statusText(), QStringLiteral("送信完了：1件中、正常0件、エラー1件。"));
    EXPECT_EQ(server->messages(), 0);
}

} // namespace

TEST_F(SendRunTest, RowWhoseMergeGrowsPastTheLimitFailsAloneWithItsReason)
{
    Form1 &f = window(1);
    // Each value holds the next column's tag ten times: row 2 would grow to 10^8 characters.
    QString csv = QStringLiteral(
        "メールアドレス,氏名,c2,c3,c4,c5,c6,c7,c8\r\nr1@example.jp,宛先1,,,,,,,\r\nr2@example.jp");
    for (int c = 2; c <= 8; ++c)
        csv += u',' + QStringLiteral("<%c%1%>").arg(c).repeated(10);
    csv += QStringLiteral(",end\r\nr3@example.jp,宛先3,,,,,,,\r\n");
    ASSERT_EQ(f.AddressRead(dir.write("cascade.csv", toCp932(csv))), 0);

    dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    f.Command1->click();
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({OK, NG, OK}));
    EXPECT_TRUE(f.recipientTable().reason(2).contains(QStringLiteral("差込を中止しました")));
    EXPECT_EQ(server->messages(), 2);
}
