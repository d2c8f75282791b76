#include "MailTestSupport.h"
#include "ManualClock.h"
#include "ScriptedView.h"
#include "TestEnvironment.h"
#include "TestSmtpServer.h"
#include "platform/mail/SendMail.h"
#include "send/Mailing.h"
#include "send/journal/JournalReport.h"
#include "send/journal/JournalStore.h"
#include "send/journal/Resume.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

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
const QString Suspect = QStringLiteral("読込エラーの行があります。表示しますか？");
const QString ResumeTitle = QStringLiteral("送信の再開");

// Whole runs of the mailing against the suite's loopback server, a fresh session per test.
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
        mailing.setClock(clock);
        // The counts of the sending limits are kept per test, as a machine of its own would.
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.root()));
    }
    void TearDown() override { qunsetenv("XDG_STATE_HOME"); }

    // `rows` recipients r1@example.jp … loaded from a CP932 CSV file, sending to the loopback server.
    Mailing &load(int rows, const QStringList &addresses = {})
    {
        QString csv = QStringLiteral("メールアドレス,氏名\r\n");
        for (int k = 1; k <= rows; ++k) {
            const QString a =
                k <= addresses.size() ? addresses[k - 1] : QStringLiteral("r%1@example.jp").arg(k);
            csv += a + QStringLiteral(",宛先%1\r\n").arg(k);
        }
        if (addresses.contains(QString()))
            view.dialogs.expectBox(Suspect, QStringLiteral("読込エラー"), Icon::Warning, Buttons::YesNo,
                                   Answer::No);
        EXPECT_EQ(mailing.AddressRead(dir.write("recipients.csv", toCp932(csv))), 0);
        view.inputs = {false,
                       server->hostPort(),
                       QStringLiteral("株式会社ベルモラ商事 <info@example.jp>"),
                       QStringLiteral("<%氏名%>様へのご案内"),
                       QStringLiteral("<%氏名%>様\nいつもお世話になっております。"),
                       QString(),
                       false};
        return mailing;
    }

    // The run begins once the check before sending is done.
    void waitForTheRun()
    {
        EXPECT_TRUE(QTest::qWaitFor([this] { return view.rows > 0; }, 10000)) << "the run never began";
    }
    void waitUntilIdle()
    {
        EXPECT_TRUE(QTest::qWaitFor([this] { return !view.busy(); }, 30000)) << "the run never ended";
    }
    void waitForStatus(int row, const QString &status)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return mailing.table().cell(row, 0) == status; }, 30000))
            << "row " << row;
    }
    // A run with an interval, stopped once row 1 was sent.
    void stopAfterRowOne()
    {
        mailing.setSendInterval(10);
        view.rows = 0;
        mailing.startRun();
        waitForTheRun();
        waitForStatus(1, OK);
        view.dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
        mailing.stop();
        waitUntilIdle();
        mailing.setSendInterval(0);
    }
    QStringList journals(const QString &pattern = QStringLiteral("run-*.journal")) const
    {
        return QDir(state.path("velmora")).entryList({pattern});
    }
    QStringList statuses() const
    {
        QStringList out;
        for (int k = 1; k <= mailing.table().lastRow(); ++k)
            out << mailing.table().cell(k, 0);
        return out;
    }

    ManualClock clock{QDateTime(QDate(2026, 12, 8), QTime(10, 0, 50))};
    ScratchDir dir;
    ScratchDir state;
    ScriptedView view;
    Mailing mailing{view};
};

TEST_F(SendRunTest, WholeRunMarksEveryRowAndKeepsTheReasonsOfTwoFailures)
{
    Mailing &m = load(5, {"r1@example.jp", "r2@example.jp", "r3@example.jp", "r4@example.jp", ""});
    server->rule("RCPT", "reply", "550 5.1.1 <r3@example.jp>: Recipient address rejected: User unknown",
                 "r3@");

    view.checkAnswers = {Answer::No}; // the empty address is reported; the run goes ahead
    m.startRun();
    EXPECT_EQ(view.activity, MailingView::Activity::Sending);
    waitForTheRun();
    EXPECT_EQ(view.rows, 5);
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    waitUntilIdle();

    EXPECT_EQ(statuses(), QStringList({OK, OK, NG, OK, NG}));
    EXPECT_EQ(view.status, QStringLiteral("送信完了：5件中、正常3件、エラー2件。"));
    ASSERT_EQ(view.texts.size(), 1);
    EXPECT_EQ(view.texts[0].first, ErrorTitle);
    const QStringList lines = QString(view.texts[0].second).remove(u'\r').split(u'\n');
    ASSERT_EQ(lines.size(), 3) << str(view.texts[0].second);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("3行目の [r3@example.jp] "))) << str(lines[0]);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("550 5.1.1"))) << str(lines[0]);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("5行目の [] "))) << str(lines[1]);
    EXPECT_EQ(lines[2], QString());
    // The list window's tooltip reads the same reason from the table.
    EXPECT_TRUE(m.table().reason(3).contains(QStringLiteral("550 5.1.1")));
    EXPECT_EQ(m.table().reason(2), QString());
    EXPECT_EQ(m.sendFlag(), 0);

    // The run's journal holds every outcome and says the run finished.
    const QStringList journals = QDir(state.path("velmora")).entryList({QStringLiteral("run-*.journal")});
    ASSERT_EQ(journals.size(), 1);
    const Result<JournalReport> journal = readJournal(state.path("velmora/") + journals[0]);
    ASSERT_TRUE(journal.ok());
    EXPECT_EQ(journal->ending, JournalReport::Ending::Finished);
    EXPECT_EQ(journal->accepted, 3);
    EXPECT_EQ(journal->refused, 2);
    EXPECT_EQ(journal->identity.source, dir.path("recipients.csv"));

    // Each accepted mail carries its own row's merge.
    ASSERT_EQ(server->messages(), 3);
    const QJsonObject third = decodeMessage(server->messagePath(3));
    EXPECT_EQ(headerValues(third, "Subject"), QStringList({QStringLiteral("宛先4様へのご案内")}));
}

TEST_F(SendRunTest, SecondRunSendsEveryRowAgain)
{
    Mailing &m = load(3);
    m.startRun();
    waitUntilIdle();
    m.startRun();
    waitUntilIdle();
    EXPECT_EQ(server->messages(), 6);
    EXPECT_EQ(statuses(), QStringList({OK, OK, OK}));
    EXPECT_EQ(view.status, QStringLiteral("送信完了：3件中、正常3件、エラー0件。"));
}

TEST_F(SendRunTest, StopDuringTheIntervalAnsweredYesEndsTheRun)
{
    Mailing &m = load(4);
    m.setSendInterval(10);
    m.startRun();
    waitForStatus(1, OK);
    clock.advance(10 * 1000);
    waitForStatus(2, OK);
    QTest::qWait(50);
    EXPECT_EQ(server->messages(), 2); // waiting the interval, not sending

    view.dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    m.stop();
    waitUntilIdle();
    EXPECT_EQ(view.status, QStringLiteral("送信を中止しました。正常2件、エラー0件。"));
    EXPECT_EQ(statuses(), QStringList({OK, OK, QString(), QString()}));
    EXPECT_EQ(server->messages(), 2);
    EXPECT_EQ(clock.pendingAlarms(), 0);
}

TEST_F(SendRunTest, StopAnsweredNoGoesOnAndThereIsNoWaitAfterTheLastRow)
{
    Mailing &m = load(3);
    m.setSendInterval(5);
    m.startRun();
    waitForStatus(1, OK);
    view.dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    m.stop();
    QTest::qWait(50);
    view.dialogs.verifyDone();
    EXPECT_EQ(m.sendFlag(), -1);
    EXPECT_EQ(server->messages(), 1); // the wait goes on after No
    clock.advance(5 * 1000);
    waitForStatus(2, OK);
    clock.advance(5 * 1000);
    waitUntilIdle(); // row 3 is the last: no wait after it
    EXPECT_EQ(view.status, QStringLiteral("送信完了：3件中、正常3件、エラー0件。"));
}

TEST_F(SendRunTest, StopDuringASendIsAskedAfterThatRowWithoutAnInterval)
{
    Mailing &m = load(3);
    // A stop during the check before sending: the run does not begin.
    m.startRun();
    m.stop();
    waitUntilIdle();
    EXPECT_EQ(view.rows, 0);
    m.startRun();
    waitForTheRun(); // row 1 is now in flight on the worker
    m.stop();
    EXPECT_EQ(m.sendFlag(), 0);
    view.dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({OK, QString(), QString()}));
    EXPECT_EQ(view.status, QStringLiteral("送信を中止しました。正常1件、エラー0件。"));
    EXPECT_EQ(server->messages(), 1);
}

TEST_F(SendRunTest, StopInAFastRunLeavesExactlyTheSentRowsMarked)
{
    Mailing &m = load(200);
    m.startRun();
    waitForStatus(10, OK);
    view.dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    m.stop();
    waitUntilIdle();
    const QStringList s = statuses();
    const int sent = int(s.count(OK));
    EXPECT_EQ(sent, server->messages());
    EXPECT_LT(sent, 200);
    EXPECT_EQ(s.mid(0, sent), QStringList(sent, OK));
    EXPECT_EQ(s.mid(sent), QStringList(200 - sent, QString()));
    EXPECT_EQ(view.status, QStringLiteral("送信を中止しました。正常%1件、エラー0件。").arg(sent));
}

TEST_F(SendRunTest, CloseDuringARunStopsInsteadOfClosing)
{
    Mailing &m = load(3);
    m.startRun();
    waitForTheRun();
    EXPECT_FALSE(m.requestClose()); // no exit question while running
    view.dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    waitUntilIdle();
    EXPECT_EQ(view.status, QStringLiteral("送信完了：3件中、正常3件、エラー0件。"));
    view.dialogs.expectBox(QStringLiteral("本当にこのプログラムを終了して良いですか"),
                           QStringLiteral("Velmoraの終了"), Icon::Question, Buttons::OkCancel,
                           Answer::Cancel);
    EXPECT_FALSE(m.requestClose());
}

TEST_F(SendRunTest, EveryCloseRequestWhileAMailIsInFlightIsAStopRequest)
{
    Mailing &m = load(2);
    server->rule("DATA_END", "stall"); // row 1 gets no final reply until the 2 s time-out
    m.startRun();
    waitForTheRun();
    m.stop(); // the stop button: sendFlag is 0 while the mail is still on its way
    EXPECT_FALSE(m.requestClose());
    EXPECT_FALSE(m.requestClose()); // neither request brings the exit question
    // The row ends without a reply (it may have arrived); then the stop question, and nothing more.
    view.goOnAnswers = {Answer::Yes};
    view.dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({NG, QString()}));
    EXPECT_EQ(view.status, QStringLiteral("送信を中止しました。正常0件、エラー1件。"));
    view.dialogs.expectBox(QStringLiteral("本当にこのプログラムを終了して良いですか"),
                           QStringLiteral("Velmoraの終了"), Icon::Question, Buttons::OkCancel,
                           Answer::Cancel);
    EXPECT_FALSE(m.requestClose());
}

TEST_F(SendRunTest, UnreachableServerAsksWhetherToGoOn)
{
    Mailing &m = load(4);
    view.inputs.server = QStringLiteral("  127.0.0.1:%1 ").arg(freePort());
    view.goOnAnswers = {Answer::Yes, Answer::No};
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    m.startRun();
    waitUntilIdle();
    const QList<UserDialogs::Message> &asked = view.serverQuestions;
    ASSERT_EQ(asked.size(), 2);
    EXPECT_TRUE(asked[0].text.startsWith(
        QStringLiteral("1行目の [r1@example.jp] を送信できませんでした。\r\nメールサーバー 127.0.0.1:")))
        << str(asked[0].text);
    EXPECT_TRUE(
        asked[0].text.endsWith(QStringLiteral("送信を続けますか？\r\n（「いいえ」で送信を中止します）")));
    EXPECT_TRUE(asked[1].text.startsWith(QStringLiteral("2行目の [r2@example.jp] "))) << str(asked[1].text);
    EXPECT_EQ(statuses(), QStringList({NG, NG, QString(), QString()}));
    EXPECT_EQ(view.status, QStringLiteral("送信を中止しました。正常0件、エラー2件。"));
    EXPECT_EQ(m.sendFlag(), 0);
}

TEST_F(SendRunTest, ARefusedServerTextIsQuotedWithItsPasswordMasked)
{
    Mailing &m = load(2);
    view.inputs.server = QStringLiteral("smtps://taro:himitsu@127.0.0.1:99999");
    view.goOnAnswers = {Answer::No};
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    m.startRun();
    waitUntilIdle();
    ASSERT_EQ(view.serverQuestions.size(), 1);
    ASSERT_EQ(view.texts.size(), 1);
    // The question, the error list and the reason the list window's tooltip shows.
    for (const QString &message : {view.serverQuestions[0].text, view.texts[0].second, m.table().reason(1)})
        EXPECT_TRUE(message.contains(QStringLiteral("「smtps://taro:***@127.0.0.1:99999」")) &&
                    !message.contains(u"himitsu"))
            << str(message);
}

TEST_F(SendRunTest, OutboxIsATrialThatMarksNoRow)
{
    Mailing &m = load(3);
    const QString folder = dir.path("outbox");
    view.inputs.server = QStringLiteral("file://") + folder;
    m.startRun();
    waitUntilIdle();
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("*.eml")}, QDir::Files).size(), 3);
    EXPECT_EQ(statuses(), QStringList({QString(), QString(), QString()}));
    EXPECT_EQ(view.status,
              QStringLiteral("試行完了：3件中、3件を「%1」に保存、エラー0件。メールは送信していません。")
                  .arg(folder));
}

TEST_F(SendRunTest, RefusedInputsChangeNothingButTheAttachmentBox)
{
    Mailing &m = load(2);
    view.inputs.attachments = dir.write("a.txt", "a") + u',';
    view.dialogs.expectBox(QStringLiteral("指定した添付ファイルが正しくありません"), QString(),
                           Icon::Critical, Buttons::Ok, Answer::Ok);
    m.startRun();
    EXPECT_TRUE(view.attachmentsCleared);
    EXPECT_FALSE(view.busy());

    view.inputs.server = QString();
    view.dialogs.expectBox(QStringLiteral("メールサーバーを指定してください。例）mail.example.co.jp"),
                           QString(), Icon::Warning, Buttons::Ok, Answer::Ok);
    m.startRun();
    EXPECT_EQ(server->messages(), 0);
    EXPECT_EQ(statuses(), QStringList({QString(), QString()}));
    EXPECT_EQ(view.status, QString());
}

TEST_F(SendRunTest, TimerStartWaitsTheHoursAndThenRuns)
{
    Mailing &m = load(2);
    m.setTimerHours(1);
    m.startTimer(); // the check before sending comes first, while the operator is there
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.activity == MailingView::Activity::TimerWaiting; }, 10000));
    EXPECT_EQ(view.status, QStringLiteral("開始予定時刻：2026/12/08 11:00:50"));
    EXPECT_EQ(view.activity, MailingView::Activity::TimerWaiting);
    EXPECT_EQ(m.timerFlag(), -1);
    QTest::qWait(20);
    clock.advance((59 * 60 + 9) * 1000);
    QTest::qWait(20);
    EXPECT_EQ(server->messages(), 0);
    clock.advance(1000); // 11:00:00
    waitForStatus(2, OK);
    waitUntilIdle();
    EXPECT_EQ(view.status, QStringLiteral("送信完了：2件中、正常2件、エラー0件。"));
    EXPECT_EQ(m.timerFlag(), 0);
}

// A start at a date and time waits for that minute on the wall clock; a machine that slept through
// it starts the run on waking and says so, or asks first when the operator chose that.
TEST_F(SendRunTest, AStartAtADateAndTimeWaitsForItAndTellsOfASleepThroughIt)
{
    Mailing &m = load(2);
    m.startTimerAt(QDateTime(QDate(2026, 12, 8), QTime(10, 5, 30)), false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.activity == MailingView::Activity::TimerWaiting; }, 10000));
    EXPECT_EQ(view.status, QStringLiteral("開始予定時刻：2026/12/08 10:05:00"));
    clock.advance(4 * 60 * 1000); // 10:04:50
    QTest::qWait(20);
    EXPECT_EQ(server->messages(), 0);
    clock.advance(10 * 1000); // 10:05:00
    waitUntilIdle();
    EXPECT_EQ(view.status, QStringLiteral("送信完了：2件中、正常2件、エラー0件。"));

    // The machine sleeps from 10:30 to 12:30 through an 11:00 start.
    m.startTimerAt(QDateTime(QDate(2026, 12, 8), QTime(11, 0)), false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.activity == MailingView::Activity::TimerWaiting; }, 10000));
    clock.advance(25 * 60 * 1000);
    clock.jumpWallClock(2 * 3600 * 1000);
    clock.advance(60 * 1000);
    waitUntilIdle();
    EXPECT_EQ(server->messages(), 4);
    EXPECT_EQ(view.status, QStringLiteral("スリープ中に予定時刻を過ぎたため、12:31 に送信を開始しました。"
                                          "送信完了：2件中、正常2件、エラー0件。"));

    // Asked on waking, Enter sends nothing.
    m.startTimerAt(QDateTime(QDate(2026, 12, 8), QTime(13, 0)), true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.activity == MailingView::Activity::TimerWaiting; }, 10000));
    view.dialogs.expectBox(QString(), QStringLiteral("送信タイマー"), Icon::Question, Buttons::YesNo,
                           PressEnter);
    clock.jumpWallClock(3600 * 1000);
    clock.advance(60 * 1000);
    waitUntilIdle();
    EXPECT_EQ(view.status, QStringLiteral("予定時刻を過ぎたため、送信しませんでした"));
    EXPECT_EQ(server->messages(), 4);
    EXPECT_EQ(m.timerFlag(), 0);
}

TEST_F(SendRunTest, ClosingDuringTheTimerStopsItAndSendsNothing)
{
    Mailing &m = load(2);
    m.setTimerHours(2);
    m.startTimer();
    // The check before sending runs first: closed only once the timer waits.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.activity == MailingView::Activity::TimerWaiting; }, 10000));
    EXPECT_FALSE(m.requestClose());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view.busy(); }, 5000));
    EXPECT_EQ(view.status, QStringLiteral("送信タイマーを停止しました"));
    EXPECT_EQ(m.timerFlag(), 0);
    clock.advance(3 * 3600 * 1000);
    QTest::qWait(20);
    EXPECT_EQ(server->messages(), 0);
}

TEST_F(SendRunTest, TableFromASourceWithoutImporterDoesNotBreakTheRun)
{
    // No importer: the initial table stays, its one empty address reported as suspect.
    view.dialogs.expectBox(Suspect, QStringLiteral("読込エラー"), Icon::Warning, Buttons::YesNo, Answer::No);
    mailing.AddressRead(dir.write("list.zzz", "a@example.jp\r\n"));
    view.inputs.server = server->hostPort();
    view.inputs.sender = QStringLiteral("見本 <info@example.jp>");
    // Its one empty row is refused by the library and reported, and never marked in a status
    // column the table does not have.
    view.checkAnswers = {Answer::No};
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    mailing.startRun();
    waitUntilIdle();
    EXPECT_EQ(view.status, QStringLiteral("送信完了：1件中、正常0件、エラー1件。"));
    EXPECT_EQ(server->messages(), 0);
}

TEST_F(SendRunTest, RowWhoseMergeGrowsPastTheLimitFailsAloneWithItsReason)
{
    Mailing &m = load(1);
    // Each value holds the next column's tag ten times: row 2 would grow to 10^8 characters.
    QString csv = QStringLiteral(
        "メールアドレス,氏名,c2,c3,c4,c5,c6,c7,c8\r\nr1@example.jp,宛先1,,,,,,,\r\nr2@example.jp");
    for (int c = 2; c <= 8; ++c)
        csv += u',' + QStringLiteral("<%c%1%>").arg(c).repeated(10);
    csv += QStringLiteral(",end\r\nr3@example.jp,宛先3,,,,,,,\r\n");
    ASSERT_EQ(m.AddressRead(dir.write("cascade.csv", toCp932(csv))), 0);

    view.checkAnswers = {Answer::No};
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    m.startRun();
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({OK, NG, OK}));
    EXPECT_TRUE(m.table().reason(2).contains(QStringLiteral("差込を中止しました")));
    EXPECT_EQ(server->messages(), 2);
}

// A temporary refusal is tried again after its back-off while the other rows go on; one copy is
// delivered and the row ends 送信OK. Tries used up end the row 送信NG with the last reply.
TEST_F(SendRunTest, TemporaryRepliesAreTriedAgainAfterABackOffWithoutAnyDuplicate)
{
    Mailing &m = load(4);
    server->rule("RCPT", "reply", "451 4.3.0 Temporary lookup failure", "r2@", 2);
    server->rule("RCPT", "reply", "452 4.5.3 Too many recipients", "r4@", -1);
    // Row 1's whole mail is stored and then refused for now: its second try is the same mail.
    server->rule("DATA_END", "reply", "451 4.3.0 Try again", {}, 1, true);
    m.startRun();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return view.status.startsWith(QStringLiteral("再送待ち：3件")); }, 10000))
        << str(view.status);
    EXPECT_EQ(statuses(), QStringList({QString(), QString(), OK, QString()})); // the others went on
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    for (int seconds : {30, 120, 300}) {
        clock.advance(qint64(seconds) * 1000);
        QTest::qWait(50);
    }
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({OK, OK, OK, NG}));
    ASSERT_EQ(server->messages(), 4);
    // Each row's mail carries the run's name for it, the same on every try.
    QMap<QString, QStringList> ids; // by recipient, in the order stored
    for (int n = 1; n <= 4; ++n)
        ids[server->envelope(n).value("rcpt_tos").toArray().first().toString()] +=
            headerValues(decodeMessage(server->messagePath(n)), QStringLiteral("Message-ID")).value(0);
    const QStringList first = ids.value(QStringLiteral("r1@example.jp"));
    ASSERT_EQ(first.size(), 2); // row 1 again, after its 451
    EXPECT_EQ(first[1], first[0]);
    EXPECT_TRUE(first[0].startsWith(QStringLiteral("<vm")) &&
                first[0].endsWith(QStringLiteral(".1@example.jp>")))
        << str(first[0]);
    EXPECT_EQ(ids.value(QStringLiteral("r2@example.jp")),
              QStringList{QString(first[0]).replace(QStringLiteral(".1@"), QStringLiteral(".2@"))});
    EXPECT_TRUE(m.table().reason(4).contains(QStringLiteral("452 4.5.3"))) << str(m.table().reason(4));
    EXPECT_EQ(view.status, QStringLiteral("送信完了：4件中、正常3件、エラー1件。"));
}

// 421: the server closes the session and wants a pause; no new row starts before the retry is due.
TEST_F(SendRunTest, A421MidRunPausesTheRunUntilTheRetryAndLosesNothing)
{
    Mailing &m = load(3);
    // Twice: the library's own retry on a new connection meets it too.
    server->rule("RCPT", "reply_close", "421 4.7.0 Try again later, closing connection.", "r2@", 2);
    m.startRun();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return view.status.startsWith(QStringLiteral("メールサーバーが一時的に受け付けないため待機中"));
        },
        10000))
        << str(view.status);
    EXPECT_EQ(server->messages(), 1);
    clock.advance(30 * 1000);
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({OK, OK, OK}));
    EXPECT_EQ(server->messages(), 3);
}

// Authentication refused and a quota reached stop the run after that row with one message; no
// further row is tried.
TEST_F(SendRunTest, AuthenticationRefusedOrQuotaReachedStopsTheRunWithOneMessage)
{
    Mailing &m = load(3);
    server->rule("MAIL", "reply", "530 5.7.57 Client not authenticated to send mail", QString(), -1);
    view.dialogs.expectBox(QString(), QStringLiteral("送信エラー"), Icon::Critical, Buttons::Ok, Answer::Ok);
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    m.startRun();
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({NG, QString(), QString()}));
    EXPECT_EQ(view.status, QStringLiteral("送信を中止しました。正常0件、エラー1件。"));
    const QString told = view.dialogs.shown[0].text;
    EXPECT_TRUE(
        told.startsWith(QStringLiteral("メールサーバーでの認証に失敗したため、送信を中止しました。")));
    EXPECT_TRUE(told.contains(QStringLiteral("530 5.7.57"))) << str(told);

    server->reset();
    server->rule("DATA_END", "reply", "250 2.0.0 queued", QString(), 1, true);
    server->rule("DATA_END", "reply",
                 "554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException", QString(), -1);
    // The stopped run could be continued; the operator starts over instead.
    view.dialogs.expectBox(QString(), QStringLiteral("送信の再開"), Icon::Question, Buttons::YesNoCancel,
                           Answer::No);
    view.dialogs.expectBox(QString(), QStringLiteral("送信エラー"), Icon::Critical, Buttons::Ok, Answer::Ok);
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    m.startRun();
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({OK, NG, QString()}));
    const QString quota = view.dialogs.shown.last(2).first().text;
    EXPECT_TRUE(quota.startsWith(QStringLiteral("送信数の上限に達したため、送信を中止しました。")))
        << str(quota);
    EXPECT_TRUE(quota.contains(QStringLiteral("送信済み：1件、未送信：1件。"))) << str(quota);
}

// At a per-minute limit the run waits, with no polling, until the window has room again.
TEST_F(SendRunTest, APerMinuteLimitHoldsTheRunUntilTheWindowHasRoom)
{
    Mailing &m = load(5);
    SendLimits limits = m.sendLimits();
    limits.perMinute = 2;
    m.setSendLimits(limits);
    m.startRun();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return view.status.startsWith(QStringLiteral("送信制限のため待機中：")); }, 10000))
        << str(view.status);
    EXPECT_EQ(server->messages(), 2);
    EXPECT_EQ(clock.pendingAlarms(), 1);
    clock.advance(61 * 1000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->messages() == 4; }, 10000));
    QTest::qWait(50);
    EXPECT_EQ(server->messages(), 4);
    clock.advance(61 * 1000);
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList(5, OK));
}

// A stopped run is offered at the next load of its table (kept), continued from the send button with
// its own inputs, and, another time, started over from row 1 once its record is thrown away.
TEST_F(SendRunTest, AStoppedRunIsContinuedOrStartedOverFromTheSendButton)
{
    Mailing &m = load(4);
    stopAfterRowOne();
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNo, Answer::No);
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNo, Answer::No);
    load(4);
    const QString offer = view.dialogs.shown[view.dialogs.shown.size() - 2].text;
    EXPECT_TRUE(offer.contains(QStringLiteral("送信済み：1件")) &&
                offer.contains(QStringLiteral("まだ送信していない宛先：3件")))
        << str(offer);

    view.inputs.subject = QStringLiteral("別の件名");
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNoCancel, Answer::Yes);
    m.startRun();
    waitUntilIdle();
    EXPECT_EQ(view.inputs.subject, QStringLiteral("<%氏名%>様へのご案内"));
    EXPECT_EQ(statuses(), QStringList(4, OK));
    EXPECT_EQ(server->messages(), 4);

    clock.advance(60 * 1000);
    stopAfterRowOne();
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNoCancel, Answer::Cancel);
    m.startRun();
    EXPECT_FALSE(view.busy());
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNoCancel, Answer::No);
    m.startRun();
    waitUntilIdle();
    EXPECT_EQ(server->messages(), 9);
    EXPECT_EQ(journals(QStringLiteral("run-*.abandoned")).size(), 1);
}

// A start the journal cannot record holds its mail back; continued once the journal can be
// written, the run (its torn record cut off) sends every row once.
TEST_F(SendRunTest, AMailWhoseStartCannotBeRecordedIsNotSent)
{
    Mailing &m = load(3);
    m.startRun();
    waitUntilIdle();
    QFile first(state.path("velmora/") + journals().value(0));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    // The next run's head is as long; then room for "declare 1-3" and part of "started 1".
    const qsizetype head = first.readAll().indexOf("declare\t1-3\t");
    rlimit saved, limited;
    ASSERT_TRUE(head > 0 && ::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    limited = saved;
    limited.rlim_cur = rlim_t(head + 21 + 5);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    view.dialogs.expectBox(QString(), ErrorTitle, Icon::Critical, Buttons::Ok, Answer::Ok);
    m.startRun();
    waitUntilIdle();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(view.dialogs.shown.last().text.startsWith(QStringLiteral("送信の記録を書き込めないため")));
    EXPECT_EQ(server->messages(), 3);

    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNoCancel, Answer::Yes);
    m.startRun();
    waitUntilIdle();
    EXPECT_EQ(server->messages(), 6);
    EXPECT_TRUE(JournalStore().unfinished().empty());
}

// Enter on a question whose safe answer is "no" never sends again, throws nothing away and does not
// go on after a server failure; the stop question and the error rows question keep Yes.
TEST_F(SendRunTest, EnterOnEveryQuestionWhoseSafeAnswerIsNoSendsNothingMore)
{
    Mailing &m = load(3);
    m.setSendInterval(10);
    server->rule("DATA_END", "reply", "250 2.0.0 Ok", {}, 1, true);
    server->rule("DATA_END", "stall"); // row 2's mail goes out and its reply never comes
    m.startRun();
    waitForStatus(1, OK);
    clock.advance(10 * 1000);
    waitForStatus(2, NG);
    view.dialogs.expectBox(StopQuestion, StopTitle, Icon::Warning, Buttons::YesNo, PressEnter);
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, PressEnter);
    m.stop();
    waitUntilIdle();
    EXPECT_EQ(view.status, QStringLiteral("送信を中止しました。正常1件、エラー1件。"));
    EXPECT_EQ(view.texts.size(), 1); // Yes: the error rows were shown

    // Offered at the next load: Enter neither continues nor throws the record away.
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNo, PressEnter);
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNo, PressEnter);
    load(3);
    EXPECT_EQ(journals().size(), 1);
    EXPECT_TRUE(journals(QStringLiteral("run-*.abandoned")).isEmpty());
    // At 送信, Enter neither continues nor starts over.
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNoCancel, PressEnter);
    m.startRun();
    EXPECT_FALSE(view.busy());
    // Continued, Enter does not send row 2 again.
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNoCancel, Answer::Yes);
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Warning, Buttons::YesNo, PressEnter);
    m.startRun();
    waitUntilIdle();
    EXPECT_TRUE(view.dialogs.shown.last().text.contains(u"2行目 [r2@example.jp]"));
    EXPECT_EQ(statuses(), QStringList({OK, NG, OK}));
    EXPECT_EQ(server->messages(), 2);

    // After a server that cannot be reached, Enter stops the run.
    view.inputs.server = QStringLiteral("127.0.0.1:%1").arg(freePort());
    view.goOnAnswers = {PressEnter};
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    m.startRun();
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({NG, NG, OK}));
    EXPECT_EQ(view.status, QStringLiteral("送信を中止しました。正常0件、エラー1件。"));
}

// A server that refuses every mail for now (421, or temporary replies row after row) is not worn
// down row by row: no further row of the group starts, and once a row has used its tries the
// operator is asked, the rows never tried staying untried.
TEST_F(SendRunTest, AServerRefusingEveryMailForNowIsAskedAboutInsteadOfFailingEveryRow)
{
    struct Case {
        const char *reply;
        int triedPerRound; // rows tried before the run pauses, and again at each retry
    } cases[] = {{"451 4.3.0 Temporary lookup failure", 3}, {"421 4.7.0 Try again later", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        if (!journals().isEmpty()) {
            // The first case's run, stopped, is offered at the load: thrown away.
            view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNo, Answer::No);
            view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNo, Answer::Yes);
        }
        Mailing &m = load(20);
        server->reset();
        server->rule("RCPT", "reply", QString::fromLatin1(c.reply), QString(), -1);
        const auto tries = [&] {
            QFile journal(state.path("velmora/") + journals().value(0));
            return journal.open(QIODevice::ReadOnly) ? int(journal.readAll().count("\tretry\t")) : 0;
        };
        m.startRun();
        EXPECT_TRUE(QTest::qWaitFor([&] { return view.status.contains(QStringLiteral("待機中")); }, 10000))
            << str(view.status);
        EXPECT_EQ(tries(), c.triedPerRound);
        view.goOnAnswers = {Answer::No};
        view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
        int round = 1;
        for (int seconds : {30, 120, 300}) {
            // The back-off is being waited for before the clock moves past it.
            EXPECT_TRUE(QTest::qWaitFor([&] { return clock.pendingAlarms() > 0; }, 10000));
            clock.advance(qint64(seconds) * 1000);
            if (++round <= 3) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return tries() == round * c.triedPerRound; }, 10000))
                    << tries();
            }
        }
        waitUntilIdle();
        EXPECT_EQ(tries(), 3 * c.triedPerRound + 1);
        ASSERT_EQ(view.serverQuestions.size(), 1);
        EXPECT_TRUE(view.serverQuestions[0].text.contains(QString::fromLatin1(c.reply).left(9)))
            << str(view.serverQuestions[0].text);
        view.serverQuestions.clear();
        EXPECT_EQ(statuses(), QStringList({NG}) + QStringList(19, QString()));
        const Result<JournalReport> report = readJournal(state.path("velmora/") + journals().value(0));
        ASSERT_TRUE(report.ok());
        // A continuation would send every row: the first failed for now, the rest were never tried.
        EXPECT_EQ(report->notTried + report->retry, 20);
        EXPECT_EQ(report->rows[1].state, JournalReport::Row::Retry);
        EXPECT_EQ(report->rows[20].state, JournalReport::Row::NotTried);
        clock.advance(3600 * 1000);
    }
}

TEST(Resume, TheWindowKeepsAPasswordTypedForTheRunsServer)
{
    RunIdentity id;
    id.server = QStringLiteral("smtps://taro@mail.example.jp");
    id.body = QStringLiteral("拝啓\r\n敬具");
    const QString typed = QStringLiteral(" smtps://taro:himitsu@mail.example.jp");
    EXPECT_EQ(continuationInputs(id, typed).server, typed);
    EXPECT_EQ(continuationInputs(id, typed).body, QStringLiteral("拝啓\n敬具"));
    EXPECT_EQ(continuationInputs(id, QStringLiteral("smtps://hanako:x@mail.example.jp")).server, id.server);
}

} // namespace

// Each row's own file, copies and a reply address go out with that row's mail; a row whose file is
// missing fails alone; a continuation that would send a file changed since asks, いいえ first.
TEST_F(SendRunTest, EachRowsOwnFileAndCopiesGoWithItsMailAndAChangedFileIsAskedAbout)
{
    QDir(dir.root()).mkpath(QStringLiteral("請求書"));
    dir.write(QStringLiteral("請求書/001.pdf"), "%PDF-1.4 one");
    dir.write(QStringLiteral("請求書/002.pdf"), "%PDF-1.4 two");
    dir.write(QStringLiteral("請求書/004.pdf"), "%PDF-1.4 four");
    const QString leaflet = dir.write(QStringLiteral("案内.pdf"), "%PDF-1.4 leaflet");
    const QString csv =
        QStringLiteral("メールアドレス,氏名,番号,CC,BCC,返信先\r\n"
                       "r1@example.jp,山田,001,sales@example.jp,audit@example.jp,desk@example.jp\r\n"
                       "r2@example.jp,佐藤,002,,,\r\n"
                       "r3@example.jp,鈴木,003,,,\r\n"
                       "r4@example.jp,田中,004,,,\r\n");
    ASSERT_EQ(mailing.AddressRead(dir.write("recipients.csv", toCp932(csv))), 0);
    view.inputs = {false,
                   server->hostPort(),
                   Sender,
                   QStringLiteral("<%氏名%>様 請求書"),
                   QStringLiteral("<%氏名%>様\n請求書をお送りします。"),
                   leaflet + u',' + dir.path(QStringLiteral("請求書/<%番号%>.pdf")),
                   false};
    view.checkAnswers = {Answer::No}; // row 3's missing file is reported; the run goes ahead
    stopAfterRowOne();
    EXPECT_TRUE(view.checkQuestions.value(0).text.contains(QStringLiteral("問題が 1 件")))
        << str(view.checkQuestions.value(0).text);

    ASSERT_EQ(server->messages(), 1);
    const QJsonObject first = decodeMessage(server->messagePath(1));
    EXPECT_EQ(headerValues(first, "Cc"), QStringList{"sales@example.jp"});
    EXPECT_EQ(headerValues(first, "Reply-To"), QStringList{"desk@example.jp"});
    EXPECT_FALSE(server->rawMessage(1).contains("audit@"));
    QStringList files;
    for (const QJsonValue &part : first.value("parts").toArray())
        if (part.toObject().value("disposition") == "attachment")
            files << part.toObject().value("filename").toString();
    EXPECT_EQ(files, QStringList({"案内.pdf", "001.pdf"}));

    // The leaflet changes while the run rests; the continuation names it and sends nothing on いいえ.
    dir.write(QStringLiteral("案内.pdf"), "%PDF-1.4 leaflet, corrected");
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNoCancel, Answer::Yes);
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    mailing.startRun();
    EXPECT_FALSE(view.busy());
    EXPECT_TRUE(view.dialogs.shown.last().text.contains(QStringLiteral("案内.pdf（すべての宛先）")))
        << str(view.dialogs.shown.last().text);
    EXPECT_EQ(view.dialogs.shown.last().defaultButton, Answer::No);
    EXPECT_EQ(server->messages(), 1);
    // Continued with はい: rows 2 and 4 go out, row 3 fails alone for its missing file.
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Question, Buttons::YesNoCancel, Answer::Yes);
    view.dialogs.expectBox(QString(), ResumeTitle, Icon::Warning, Buttons::YesNo, Answer::Yes);
    view.dialogs.expectBox(ErrorQuestion, ErrorTitle, Icon::Warning, Buttons::YesNo, Answer::No);
    mailing.startRun();
    waitUntilIdle();
    EXPECT_EQ(statuses(), QStringList({OK, OK, NG, OK}));
    EXPECT_TRUE(mailing.table().reason(3).contains(QStringLiteral("003.pdf")))
        << str(mailing.table().reason(3));
    EXPECT_EQ(server->messages(), 3);
}
