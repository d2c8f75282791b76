#include "MailTestSupport.h"
#include "platform/mail/MailSession.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace
{

class Tls : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { certificates = std::make_unique<TestCertificates>(); }
    static void TearDownTestSuite()
    {
        SendMailShutdown();
        certificates.reset();
    }
    void SetUp() override
    {
        ASSERT_TRUE(certificates->ok);
        SendMailShutdown();
        setSendMailOptions(trusting());
    }
    void TearDown() override { QFile::remove(netrcPath()); }

    static SendMailOptions trusting()
    {
        SendMailOptions o = quickOptions();
        o.caFile = certificates->caFile;
        return o;
    }
    static QStringList starttls() { return {"--starttls", certificates->certFile, certificates->keyFile}; }
    static QStringList smtps() { return {"--smtps", certificates->certFile, certificates->keyFile}; }
    static QString netrcPath() { return QDir::home().filePath(".netrc"); }
    static void writeNetrc(const QByteArray &text)
    {
        QFile f(netrcPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    static QString sendVia(const QString &server)
    {
        return SendMail(server, recipientsFor("taro@example.com"), Sender, QStringLiteral("暗号化"),
                        QStringLiteral("本文"), {});
    }

    static inline std::unique_ptr<TestCertificates> certificates;
};

TEST_F(Tls, StartTlsAndImplicitTlsDeliverOverOneVerifiedSession)
{
    for (const bool implicit : {false, true}) {
        TestSmtpServer server(implicit ? smtps() : starttls());
        ASSERT_TRUE(server.running());
        const QString url =
            QStringLiteral("%1://127.0.0.1:%2").arg(implicit ? "smtps" : "smtp").arg(server.port());
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(str(sendVia(url)), "") << str(url);
        EXPECT_EQ(server.connections(), 1);
        ASSERT_EQ(server.messages(), 3);
        EXPECT_TRUE(server.envelope(3).value("tls").toBool());
        const QJsonObject d = decodeMessage(server.messagePath(3));
        EXPECT_EQ(str(d.value("subject").toString()), "暗号化");
        SendMailShutdown();
    }
}

TEST_F(Tls, CertificatesThatCannotBeVerifiedAreRefused)
{
    TestSmtpServer server(smtps());
    ASSERT_TRUE(server.running());

    // The system store does not know the test authority.
    setSendMailOptions(quickOptions());
    QString result = sendVia(QStringLiteral("smtps://127.0.0.1:%1").arg(server.port()));
    EXPECT_TRUE(result.contains(QStringLiteral("証明書"))) << str(result);

    // A trusted certificate for another name: it was made for 127.0.0.1 only.
    setSendMailOptions(trusting());
    result = sendVia(QStringLiteral("smtps://localhost:%1").arg(server.port()));
    EXPECT_FALSE(result.isEmpty());
    EXPECT_EQ(server.messages(), 0);
}

TEST_F(Tls, SmtpUrlRequiresStartTls)
{
    TestSmtpServer server;
    ASSERT_TRUE(server.running());
    const QString result = sendVia(QStringLiteral("smtp://127.0.0.1:%1").arg(server.port()));
    EXPECT_TRUE(result.contains("STARTTLS")) << str(result);
    EXPECT_EQ(server.messages(), 0);
}

TEST_F(Tls, CredentialsComeFromTheUrlOrNetrc)
{
    TestSmtpServer server(starttls() + QStringList{"--auth", "taro:s3cret:x"});
    ASSERT_TRUE(server.running());
    const int port = server.port();

    EXPECT_EQ(str(sendVia(QStringLiteral("smtp://taro:s3cret%3Ax@127.0.0.1:%1").arg(port))), "");
    SendMailShutdown();

    writeNetrc("machine 127.0.0.1 login taro password s3cret:x\n");
    EXPECT_EQ(str(sendVia(QStringLiteral("smtp://127.0.0.1:%1").arg(port))), "");
    SendMailShutdown();
    EXPECT_EQ(str(sendVia(QStringLiteral("smtp://taro@127.0.0.1:%1").arg(port))), "");
    SendMailShutdown();

    ASSERT_EQ(server.messages(), 3);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(str(server.envelope(i).value("login").toString()), "taro");

    const QString result = sendVia(QStringLiteral("smtp://taro:wrong@127.0.0.1:%1").arg(port));
    EXPECT_TRUE(result.contains("535")) << str(result);
    Result<std::unique_ptr<MailSession>> session = MailSession::open(
        mailTargetOf(QStringLiteral("smtp://taro:wrong@127.0.0.1:%1").arg(port), Sender, {}));
    ASSERT_TRUE(session.ok());
    const MailOutcome refused = session.value()->send({"taro@example.com", "s", "b", false});
    EXPECT_EQ(int(refused.kind), int(MailOutcome::Kind::AuthRefused)) << str(refused.description);
    EXPECT_EQ(refused.replyCode, 535);
    EXPECT_EQ(server.messages(), 3);
    for (const QJsonValue &attempt : server.stats().value("auth_attempts").toArray())
        EXPECT_TRUE(attempt.toObject().value("tls").toBool()) << "credentials sent without TLS";
}

TEST_F(Tls, PasswordNeverTravelsInClearText)
{
    // This server offers AUTH without TLS and demands it; the netrc has a matching entry.
    TestSmtpServer server({"--auth", "taro:s3cret", "--auth-without-tls"});
    ASSERT_TRUE(server.running());
    writeNetrc("machine 127.0.0.1 login taro password s3cret\n");

    const QString plain = sendVia(server.hostPort());
    EXPECT_TRUE(plain.contains("530")) << str(plain);
    const QString url = sendVia(QStringLiteral("smtp://taro:s3cret@127.0.0.1:%1").arg(server.port()));
    EXPECT_FALSE(url.isEmpty());
    EXPECT_TRUE(server.stats().value("auth_attempts").toArray().isEmpty());
    EXPECT_EQ(server.messages(), 0);
}

} // namespace
