#include "send/ui/frmMailbox.h"
#include "ScriptedDialogs.h"
#include "send/mailbox/MailboxSettings.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace
{
QString accessibleName(QObject *o)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(o);
    return a ? a->text(QAccessible::Name) : QString();
}
} // namespace

// The mailbox that goes with a sending server, as "送信サーバーから" fills it: the providers' own
// IMAP hosts without Sent copies (they file them), another host's with them, the same user and
// sign-in; a text that is not understood is refused and nothing is stored.
TEST(frmMailbox, FillsTheMailboxOfTheSendingServerAndRefusesWhatItCannotRead)
{
    const MailboxSettings kept{QString(), false, true, 30};
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("smtp+oauth://taro%40contoso.jp@smtp.office365.com:587"), QString()},
        {QStringLiteral("smtps+oauth://hanako%40gmail.com@smtp.gmail.com"), QString()},
        {QStringLiteral("smtps://eigyo@smtp.example.jp:465"),
         QStringLiteral("imaps://eigyo@imap.example.jp")},
    };
    for (const auto &[sending, expected] : cases) {
        const std::optional<MailboxSettings> m = mailboxSettingsFor(sending, kept);
        ASSERT_TRUE(m) << sending.toStdString();
        EXPECT_EQ(m->copyToSent, !expected.isEmpty()) << sending.toStdString();
        EXPECT_TRUE(m->autoCheck);
        EXPECT_EQ(m->autoCheckMinutes, 30);
        if (!expected.isEmpty()) {
            EXPECT_EQ(m->server, expected);
        }
    }
    EXPECT_TRUE(
        mailboxSettingsFor(QStringLiteral("smtp+oauth://taro%40contoso.jp@smtp.office365.com:587"), kept)
            ->server.startsWith(QStringLiteral("imaps+oauth://")));
    EXPECT_TRUE(mailboxSettingsFor(QStringLiteral("smtps+oauth://hanako%40gmail.com@smtp.gmail.com"), kept)
                    ->server.contains(QStringLiteral("imap.gmail.com")));
    EXPECT_FALSE(mailboxSettingsFor(QStringLiteral("file:///tmp/outbox"), kept));
    EXPECT_FALSE(mailboxSettingsFor(QStringLiteral("smtp://"), kept));

    MailboxSettings stored;
    ScriptedDialogs dialogs;
    frmMailbox d(stored, QStringLiteral("smtps://eigyo@smtp.example.jp:465"), dialogs, nullptr);
    EXPECT_EQ(accessibleName(d.txtServer), QStringLiteral("受信箱（IMAP）"));
    EXPECT_EQ(accessibleName(d.spnMinutes), QStringLiteral("確認するまでの時間（分）"));
    for (QWidget *w :
         std::initializer_list<QWidget *>{d.chkCopyToSent, d.chkAutoCheck, d.cmdFromSending, d.cmdOK})
        EXPECT_FALSE(accessibleName(w).isEmpty()) << w->objectName().toStdString();
    EXPECT_FALSE(d.spnMinutes->isEnabled());
    d.cmdFromSending->click();
    EXPECT_EQ(d.txtServer->text(), QStringLiteral("imaps://eigyo@imap.example.jp"));
    EXPECT_TRUE(d.chkCopyToSent->isChecked());

    d.txtServer->setText(QStringLiteral("imaps://eigyo:secret@imap.example.jp"));
    dialogs.expectBox(QString(), QStringLiteral("受信箱の設定"), UserDialogs::Icon::Warning,
                      UserDialogs::Buttons::Ok, UserDialogs::Answer::Ok);
    d.cmdOK->click();
    EXPECT_TRUE(stored.server.isEmpty()) << "a text with a password is never stored";
    d.txtServer->setText(QStringLiteral(" imaps://eigyo@imap.example.jp "));
    d.chkAutoCheck->setChecked(true);
    d.spnMinutes->setValue(20);
    d.cmdOK->click();
    EXPECT_EQ(stored, (MailboxSettings{QStringLiteral("imaps://eigyo@imap.example.jp"), true, true, 20}));
}
