#include "platform/mail/ImapMailbox.h"
#include "DovecotServer.h"
#include "FreePort.h"
#include "MailTestSupport.h"
#include "PostfixServer.h"
#include "TestOAuthServer.h"
#include "platform/mail/SmtpConnection.h"

#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

// The operator's mailbox over IMAP, against a Dovecot of the test's own; each test has a user of its
// own, so that what one leaves in its mailbox cannot change another's.
namespace
{

QByteArray message(const QByteArray &subject, const QByteArray &messageId, qsizetype bodyBytes = 40)
{
    QByteArray body;
    while (body.size() < bodyBytes)
        body += "Body line of the test message.\r\n";
    return "From: info@example.com\r\nTo: taro@example.jp\r\nSubject: " + subject +
           "\r\nMessage-ID: " + messageId + "\r\nMIME-Version: 1.0\r\n\r\n" + body;
}

// The flags of the Maildir files of `folder` (empty: INBOX) in new/ and cur/, one text per file.
QStringList maildirFlags(const QString &maildir, const QByteArray &folder = {})
{
    QStringList flags;
    const QString base =
        folder.isEmpty() ? maildir : maildir + QStringLiteral("/.") + QString::fromLatin1(folder);
    for (const char *sub : {"/new", "/cur"}) {
        for (const QFileInfo &f : QDir(base + QLatin1String(sub)).entryInfoList(QDir::Files)) {
            const qsizetype info = f.fileName().indexOf(QLatin1String(":2,"));
            flags += info < 0 ? QString() : f.fileName().mid(info + 3);
        }
    }
    return flags;
}

} // namespace

TEST(MailboxServerText, HostsPresetsSettingsTextsAndFolderNames)
{
    EXPECT_EQ(mailboxHostFor("smtp.office365.com"), "outlook.office365.com");
    EXPECT_EQ(mailboxHostFor("SMTP-mail.outlook.com"), "outlook.office365.com");
    EXPECT_EQ(mailboxHostFor("smtp.gmail.com"), "imap.gmail.com");
    EXPECT_EQ(mailboxHostFor("smtp.example.jp"), "imap.example.jp");
    EXPECT_EQ(mailboxHostFor("mail.example.jp"), "mail.example.jp");
    EXPECT_EQ(mailboxHostFor("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(mailboxPresetOf("outlook.office365.com"), MailboxPreset::Microsoft365);
    EXPECT_EQ(mailboxPresetOf("imap.gmail.com"), MailboxPreset::Gmail);
    EXPECT_EQ(mailboxPresetOf("imap.example.jp"), MailboxPreset::Other);

    MailboxServerParse p = parseMailboxServer("imaps://taro@example.jp@imap.example.jp");
    ASSERT_TRUE(p.error.isEmpty()) << str(p.error);
    EXPECT_EQ(p.server.user, "taro@example.jp");
    EXPECT_EQ(p.server.host, "imap.example.jp");
    EXPECT_EQ(p.server.port, 993);
    EXPECT_FALSE(p.server.startTls);
    EXPECT_FALSE(p.server.oauth);
    EXPECT_EQ(mailboxServerText(p.server), "imaps://taro%40example.jp@imap.example.jp");

    p = parseMailboxServer("imap+oauth://hanako@メール.example.jp:1143");
    ASSERT_TRUE(p.error.isEmpty()) << str(p.error);
    EXPECT_TRUE(p.server.startTls);
    EXPECT_TRUE(p.server.oauth);
    EXPECT_EQ(p.server.port, 1143);
    EXPECT_EQ(p.server.host, "xn--4dkua4c.example.jp");
    EXPECT_EQ(mailboxServerText(p.server), "imap+oauth://hanako@xn--4dkua4c.example.jp:1143");
    p = parseMailboxServer(mailboxServerText(p.server));
    EXPECT_TRUE(p.error.isEmpty() && p.server.oauth && p.server.startTls && p.server.port == 1143);

    EXPECT_EQ(parseMailboxServer("imap://u@[::1]").server.host, "::1");
    EXPECT_TRUE(parseMailboxServer("imaps://taro:secret@imap.example.jp").error.contains("パスワード"));
    EXPECT_TRUE(parseMailboxServer("imaps://imap.example.jp").error.contains("ユーザー名"));
    EXPECT_FALSE(parseMailboxServer("pop3://u@example.jp").error.isEmpty());
    EXPECT_FALSE(parseMailboxServer("imaps://u@example.jp:70000").error.isEmpty());
    EXPECT_FALSE(parseMailboxServer("imaps://u@example.jp/INBOX").error.isEmpty());

    // RFC 3501, 5.1.3, and the name Japanese mail programs give the sent folder.
    EXPECT_EQ(encodeMailboxName("~peter/mail/台北/日本語"), "~peter/mail/&U,BTFw-/&ZeVnLIqe-");
    EXPECT_EQ(encodeMailboxName("送信済み"), "&kAFP4W4IMH8-");
    EXPECT_EQ(encodeMailboxName("A&B 😀"), "A&-B &2D3eAA-");
    for (const QString name : {"~peter/mail/台北/日本語", "送信済み", "A&B 😀", "Sent Items"})
        EXPECT_EQ(decodeMailboxName(encodeMailboxName(name)), name);
    EXPECT_FALSE(decodeMailboxName("&U,BTFw"));     // no end
    EXPECT_FALSE(decodeMailboxName("&AGE-"));       // "a", which goes as itself
    EXPECT_FALSE(decodeMailboxName("caf\xc3\xa9")); // 8-bit
}

class ImapMailboxTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        oauth = std::make_unique<TestOAuthServer>();
        dovecot = std::make_unique<DovecotServer>(
            QStringList{"signin", "sent", "append", "search", "fetch", "unsafe", "oauth"}, QString(),
            oauth->introspectionUrl());
    }
    static void TearDownTestSuite()
    {
        dovecot.reset();
        oauth.reset();
    }
    void SetUp() override
    {
        if (!dovecot->unavailable().isEmpty())
            GTEST_SKIP() << str(dovecot->unavailable());
    }

    static ImapSettings settings()
    {
        ImapSettings s;
        s.connectTimeoutSeconds = 10;
        s.responseTimeoutSeconds = 30;
        s.caFile = dovecot->caFile();
        return s;
    }
    // An open session of `user`, signed in with the password.
    static std::unique_ptr<ImapMailbox> session(const QString &user)
    {
        auto m = std::make_unique<ImapMailbox>(dovecot->mailbox(user), settings(),
                                               MailLogin{DovecotServer::Password, {}});
        const std::optional<Failure> f = m->open();
        EXPECT_FALSE(f) << str(f->description);
        return m;
    }

    static inline std::unique_ptr<TestOAuthServer> oauth;
    static inline std::unique_ptr<DovecotServer> dovecot;
};

TEST_F(ImapMailboxTest, SignInOverTlsOrStartTlsAndJapaneseFailuresNamingTheServer)
{
    for (const bool startTls : {false, true}) {
        ImapMailbox m(dovecot->mailbox("signin", startTls), settings(), {DovecotServer::Password, {}});
        const std::optional<Failure> f = m.open();
        ASSERT_FALSE(f) << str(f->description);
        EXPECT_TRUE(m.capabilities().contains("IMAP4REV1"));
        EXPECT_TRUE(m.capabilities().contains("SPECIAL-USE")) << "the capabilities of the signed-in session";
        m.close();
        EXPECT_FALSE(m.isOpen());
    }
    const QString where = QStringLiteral("127.0.0.1:%1").arg(dovecot->port());

    ImapMailbox wrong(dovecot->mailbox("signin"), settings(), {QStringLiteral("not-the-password"), {}});
    std::optional<Failure> f = wrong.open();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->number, FailureNumber::MailboxFailure);
    EXPECT_TRUE(f->description.contains(where) && f->description.contains("サインインを拒否"))
        << str(f->description);
    EXPECT_FALSE(wrong.isOpen());

    ImapSettings systemStore = settings();
    systemStore.caFile.clear();
    ImapMailbox untrusted(dovecot->mailbox("signin"), systemStore, {DovecotServer::Password, {}});
    f = untrusted.open();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->description.contains("暗号化通信") && f->description.contains(where))
        << str(f->description);

    MailboxServer nobody = dovecot->mailbox("signin");
    nobody.port = freePort();
    ImapMailbox unreachable(nobody, settings(), {DovecotServer::Password, {}});
    f = unreachable.open();
    ASSERT_TRUE(f);
    EXPECT_TRUE(
        f->description.contains(QStringLiteral("127.0.0.1:%1 に接続できませんでした").arg(nobody.port)))
        << str(f->description);
}

TEST_F(ImapMailboxTest, SentFolderIsTheOneFlaggedSentWhateverItsName)
{
    std::unique_ptr<ImapMailbox> m = session("sent");
    const Result<QString> sent = m->sentFolder();
    ASSERT_TRUE(sent.ok()) << str(sent.failure().description);
    EXPECT_EQ(sent.value(), DovecotServer::SentFolder);
}

TEST_F(ImapMailboxTest, AppendStoresEachMessageReadWithItsDate)
{
    std::unique_ptr<ImapMailbox> m = session("append");
    const QDateTime first(QDate(2025, 3, 14), QTime(9, 26, 53), QTimeZone(9 * 3600));
    const QDateTime second = first.addSecs(3600);
    ASSERT_FALSE(m->append(DovecotServer::SentFolder, message("first", "<a1@velmora.test>"), first));
    ASSERT_FALSE(m->append(DovecotServer::SentFolder, message("second", "<a2@velmora.test>"), second));

    const QString folder = dovecot->maildir("append") + QStringLiteral("/.&kAFP4W4IMH8-/cur");
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files, QDir::Time | QDir::Reversed);
    ASSERT_EQ(files.size(), 2) << str(folder);
    EXPECT_EQ(maildirFlags(dovecot->maildir("append"), "&kAFP4W4IMH8-"), QStringList({"S", "S"}));
    // Dovecot keeps the internal date as the file's time.
    EXPECT_EQ(files[0].lastModified().toSecsSinceEpoch(), first.toSecsSinceEpoch());
    EXPECT_EQ(files[1].lastModified().toSecsSinceEpoch(), second.toSecsSinceEpoch());

    const std::optional<Failure> missing = m->append(QStringLiteral("無い"), message("x", "<x@v>"), first);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->description.contains("無い")) << str(missing->description);
    EXPECT_TRUE(m->sentFolder().ok()) << "a NO leaves the session in step";
}

TEST_F(ImapMailboxTest, SearchesFindExactlyTheMatchingUids)
{
    std::unique_ptr<ImapMailbox> m = session("search");
    const QTimeZone utc(0);
    ASSERT_FALSE(m->append("INBOX", message("old", "<s1@velmora.test>"), {{2024, 1, 10}, {12, 0}, utc}));
    ASSERT_FALSE(m->append("INBOX", message("=?UTF-8?B?6KuL5rGC5pu4?=", "<s2@velmora.test>"),
                           {{2024, 3, 5}, {12, 0}, utc}));
    ASSERT_FALSE(m->append("INBOX", message("quote", "<s\"3\\@velmora.test>"), {{2024, 3, 6}, {12, 0}, utc}));

    Result<std::vector<quint32>> since = m->searchSince("INBOX", {2024, 3, 5});
    ASSERT_TRUE(since.ok()) << str(since.failure().description);
    EXPECT_EQ(since.value(), (std::vector<quint32>{2, 3}));
    EXPECT_EQ(m->searchSince("INBOX", {2024, 3, 7}).value(), std::vector<quint32>{});

    Result<std::vector<quint32>> byId = m->searchHeader("INBOX", "Message-ID", "<s2@velmora.test>");
    ASSERT_TRUE(byId.ok()) << str(byId.failure().description);
    EXPECT_EQ(byId.value(), std::vector<quint32>{2});
    EXPECT_EQ(m->searchHeader("INBOX", "Message-ID", "<s\"3\\@").value(), std::vector<quint32>{3});
    // Outside ASCII the value goes as a UTF-8 literal; Dovecot compares the decoded subject.
    EXPECT_EQ(m->searchHeader("INBOX", "Subject", QStringLiteral("請求書").toUtf8()).value(),
              std::vector<quint32>{2});
}

TEST_F(ImapMailboxTest, FetchHandsMessagesWholeOrTheirHeaderAndLeavesThemUnread)
{
    std::unique_ptr<ImapMailbox> m = session("fetch");
    // Delivered as a mail server delivers: into new/, unread.
    const QString inbox = dovecot->maildir("fetch");
    std::vector<QByteArray> written;
    for (int i = 0; i < 3; ++i) {
        written.push_back(
            message("m" + QByteArray::number(i), "<f" + QByteArray::number(i) + "@v>", i == 1 ? 20000 : 100));
        ASSERT_TRUE(dovecot->deliver("fetch", written.back()));
    }
    const Result<std::vector<quint32>> all = m->searchSince("INBOX", {2000, 1, 1});
    ASSERT_TRUE(all.ok() && all->size() == 3) << "the delivered messages are there";

    std::map<quint32, QByteArray> got;
    std::optional<Failure> f = m->fetch(
        "INBOX", all.value(),
        [&](quint32 uid, const QByteArray &bytes) {
            got[uid] = bytes;
            return true;
        },
        8000);
    ASSERT_FALSE(f) << str(f->description);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[all.value()[0]], written[0]);
    EXPECT_EQ(got[all.value()[2]], written[2]);
    EXPECT_EQ(got[all.value()[1]], written[1].left(written[1].indexOf("\r\n\r\n") + 4)) << "only its header";
    EXPECT_EQ(maildirFlags(inbox), QStringList({"", "", ""})) << "none marked read";

    int handed = 0;
    f = m->fetch("INBOX", all.value(), [&](quint32, const QByteArray &) { return ++handed < 1; });
    EXPECT_FALSE(f);
    EXPECT_EQ(handed, 1) << "false stops the fetch";
    EXPECT_EQ(m->searchHeader("INBOX", "Message-ID", "<f2@v>").value(), std::vector<quint32>{all.value()[2]})
        << "the session is in step after the messages it read past";
}

TEST_F(ImapMailboxTest, ValuesThatWouldBreakACommandLineAreRefused)
{
    std::unique_ptr<ImapMailbox> m = session("unsafe");
    Result<std::vector<quint32>> r = m->searchHeader("INBOX", "Message-ID", "x\r\nV99 DELETE INBOX");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().number, FailureNumber::MailboxFailure);
    EXPECT_TRUE(r.failure().description.contains("改行")) << str(r.failure().description);
    EXPECT_FALSE(m->searchHeader("INBOX", "Message-ID\r\nX", "x").ok());
    EXPECT_FALSE(m->searchHeader("INBOX", "Subject: x", "x").ok());
    EXPECT_TRUE(m->append("INBOX\r\nV99 LOGOUT", message("x", "<x@v>"), {}));
    EXPECT_TRUE(m->searchSince("Sent\nV99 LOGOUT", {2024, 1, 1}).failure().description.contains("改行"));
    EXPECT_TRUE(m->isOpen());
    EXPECT_TRUE(m->sentFolder().ok()) << "nothing of them reached the server";
}

TEST_F(ImapMailboxTest, SignsInWithXoauth2AndAFreshTokenOnceTheServerRefusesTheHeldOne)
{
    const QJsonObject granted = oauth->grant("oauth");
    auto source =
        std::make_shared<OAuthTokenSource>(oauth->client(), granted.value("refresh_token").toString());
    source->setAccessToken(granted.value("access_token").toString(), 3600);
    const MailLogin login{QString(), source};

    ImapMailbox first(dovecot->mailbox("oauth", true, true), settings(), login);
    std::optional<Failure> f = first.open();
    ASSERT_FALSE(f) << str(f->description) << str(dovecot->log());
    EXPECT_TRUE(first.sentFolder().ok());
    EXPECT_TRUE(dovecot->log().contains("user=<oauth>, method=XOAUTH2")) << str(dovecot->log());
    const int refreshes = oauth->stats().value("refreshes").toInt();

    // The server has expired the token the source still holds for an hour.
    oauth->expireAccessTokens();
    ImapMailbox second(dovecot->mailbox("oauth", false, true), settings(), login);
    f = second.open();
    ASSERT_FALSE(f) << str(f->description);
    EXPECT_EQ(oauth->stats().value("refreshes").toInt(), refreshes + 1);

    oauth->revoke();
    ImapMailbox revoked(dovecot->mailbox("oauth", false, true), settings(), login);
    f = revoked.open();
    ASSERT_TRUE(f) << "neither the held token nor a new one";
    EXPECT_EQ(f->number, FailureNumber::SignInFailure) << str(f->description);
}

// The Maildirs Postfix delivers into are the ones Dovecot serves.
TEST(ImapPostfixMailbox, WhatPostfixDeliveredIsReadOverImap)
{
    PostfixServer postfix({"bounces"});
    if (!postfix.unavailable().isEmpty())
        GTEST_SKIP() << str(postfix.unavailable());
    DovecotServer dovecot({"bounces"}, postfix.maildirRoot());
    if (!dovecot.unavailable().isEmpty())
        GTEST_SKIP() << str(dovecot.unavailable());

    SmtpConnection smtp(parseMailServer(postfix.hostPort()).server, SmtpSettings{});
    const QByteArray sent = message("Undelivered Mail Returned to Sender", "<bounce-1@velmora.test>");
    const MailOutcome o = smtp.send({"mailer-daemon@example.test", "bounces@example.test", false, sent});
    ASSERT_TRUE(o.accepted()) << str(o.description);
    ASSERT_EQ(postfix.waitForMail("bounces", 1).size(), 1) << str(postfix.log());

    ImapSettings s;
    s.caFile = dovecot.caFile();
    ImapMailbox m(dovecot.mailbox("bounces"), s, {DovecotServer::Password, {}});
    std::optional<Failure> f = m.open();
    ASSERT_FALSE(f) << str(f->description);
    const Result<std::vector<quint32>> found =
        m.searchHeader("INBOX", "Message-ID", "<bounce-1@velmora.test>");
    ASSERT_TRUE(found.ok() && found->size() == 1);
    QByteArray got;
    f = m.fetch("INBOX", found.value(), [&](quint32, const QByteArray &bytes) {
        got = bytes;
        return true;
    });
    ASSERT_FALSE(f) << str(f->description);
    EXPECT_TRUE(got.contains("Subject: Undelivered Mail Returned to Sender\r\n"));
    EXPECT_TRUE(got.endsWith(sent.mid(sent.indexOf("\r\n\r\n")))) << got.toStdString();
}
