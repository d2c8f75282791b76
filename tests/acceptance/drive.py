#!/usr/bin/python3
"""Drives Velmora as an operator would, through its accessibility tree (AT-SPI), and checks that every
status and outcome the operator relies on is there for a screen reader to read.

    drive.py VELMORA TESTS_DIR

Runs inside an X server with a session bus and the accessibility bus (see run.sh). Buttons, text
fields, tables and message boxes are reached by their role and accessible name, as Orca or a
UI-automation tool reaches them; menus are opened with the keyboard (Alt and the access keys), since
a menu item's accessible action only returns once the dialog it opens is closed. A loopback SMTP
server receives the mails.
"""
import glob
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time

import pyatspi

VELMORA, TESTS = sys.argv[1], sys.argv[2]
WORK = tempfile.mkdtemp(prefix='velmora-acceptance-')
STEP = ['start']
STARTED = []  # every Velmora process started, ended at the end whatever happened


def fail(message):
    sys.stderr.write('FAILED at step "%s": %s\n' % (STEP[0], message))
    try:
        subprocess.run(['import', '-window', 'root', os.path.join(WORK, 'failure.png')], timeout=20)
        sys.stderr.write('screenshot: %s\n' % os.path.join(WORK, 'failure.png'))
    except Exception:
        pass
    sys.exit(1)


def step(name):
    STEP[0] = name
    print('--', name, flush=True)


def wait_for(what, probe, timeout=20):
    end = time.time() + timeout
    while True:
        try:
            value = probe()
        except Exception:  # an object that went away while it was read
            value = None
        if value:
            return value
        if time.time() > end:
            fail('timed out waiting for ' + what)
        time.sleep(0.1)


# --- the accessibility tree ---------------------------------------------------------------------

def app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name.lower() == 'velmora':
            return a
    return None


def showing(o):
    return o.getState().contains(pyatspi.STATE_SHOWING)


def walk(o):
    yield o
    for i in range(o.childCount):
        c = o.getChildAtIndex(i)
        if c is not None and (showing(c) or c.getRoleName() in ('dialog', 'alert', 'frame')):
            yield from walk(c)


def windows():
    a = app()
    if a is None:
        return []
    return [a.getChildAtIndex(i) for i in range(a.childCount) if a.getChildAtIndex(i) is not None]


def window(name, role=None, timeout=20, prefix=False):
    def probe():
        for w in windows():
            named = w.name.startswith(name) if prefix else w.name == name
            if named and showing(w) and (role is None or w.getRoleName() == role):
                return w
        return None
    return wait_for('window "%s"' % name, probe, timeout)


def gone(w, timeout=20):
    wait_for('window "%s" to close' % w.name, lambda: not any(x == w and showing(x) for x in windows()),
             timeout)


def find(root, role, name=None, timeout=20, where=None):
    def probe():
        for o in walk(root):
            if o.getRoleName() == role and (name is None or o.name == name) and (where is None or where(o)):
                return o
        return None
    return wait_for('%s "%s" in "%s"' % (role, name, root.name), probe, timeout)


def press(o):
    o.queryAction().doAction(0)


def button(root, name):
    press(find(root, 'push button', name))


def text_of(o):
    t = o.queryText()
    return t.getText(0, t.characterCount)


def set_text(o, value):
    o.queryEditableText().setTextContents(value)


def field(root, name):
    return find(root, 'text', name)


def main_window():
    return window('Velmora', 'frame')


def status():
    bar = find(main_window(), 'status bar')
    return find(bar, 'label').name


def expect_status(expected, timeout=20):
    wait_for('status "%s" (it reads "%s")' % (expected, status()), lambda: status() == expected, timeout)


def answer(title, text, button_name, timeout=20):
    """Waits for the message box and presses one of its buttons; returns its text."""
    def probe():
        for w in windows():
            if (title is None or w.name == title) and w.getRoleName() in ('alert', 'dialog') and showing(w):
                for o in walk(w):
                    if o.getRoleName() == 'label' and o.name and (text is None or o.name == text):
                        return w, o.name
        return None
    box, said = wait_for('message box "%s" saying "%s"' % (title, text), probe, timeout)
    press(find(box, 'push button', button_name))
    gone(box)
    return said


def viewer(caption):
    """The text viewer: its text, after closing it with 戻る."""
    w = window(caption, 'dialog')
    content = text_of(find(w, 'text'))
    button(w, '戻る')
    gone(w)
    return content


def press_keys(title, *sequence):
    """Keys typed into the window whose title matches (xdotool matches ASCII reliably), at its focus."""
    subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', title, 'windowfocus', '--sync'],
                   check=True, timeout=20)
    for key in sequence:
        subprocess.run(['xdotool', 'key', key], check=True, timeout=20)


def menu(menu_key, item_key):
    """A menu item chosen with the keyboard: Alt and the menu's access key, then the item's key."""
    subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^Velmora$', 'windowfocus', '--sync'],
                   check=True, timeout=20)
    subprocess.run(['xdotool', 'key', 'alt+' + menu_key], check=True, timeout=20)
    wait_for('the menu to open', lambda: any(o.getRoleName() == 'popup menu' and showing(o)
                                             for o in walk(main_window())))
    subprocess.run(['xdotool', 'key', item_key], check=True, timeout=20)


def close_box(title):
    """The window manager's close box: WM_DELETE_WINDOW sent to the visible window of that title."""
    from Xlib import X, display, protocol
    d = display.Display()
    atom = d.intern_atom

    found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^%s$' % title],
                           capture_output=True, text=True, timeout=20).stdout.split()
    if len(found) != 1:
        fail('%d windows "%s" to close' % (len(found), title))
    target = d.create_resource_object('window', int(found[0]))
    event = protocol.event.ClientMessage(window=target, client_type=atom('WM_PROTOCOLS'),
                                         data=(32, [atom('WM_DELETE_WINDOW'), X.CurrentTime, 0, 0, 0]))
    target.send_event(event)
    # A round trip, so that the server has taken the event before the connection closes: a flush
    # alone lost it now and then on a loaded machine, and the close request never came.
    d.sync()
    d.close()


def choose_file(title, path, accept):
    d = window(title, 'dialog')
    name = field(d, 'ファイル名(N):')
    set_text(name, path)
    wait_for('the file name typed (it reads %r)' % text_of(name), lambda: text_of(name) == path)
    button(d, accept)
    gone(d)


# --- what the operator brings -------------------------------------------------------------------

def cp932(text):
    return text.encode('cp932')


def write(name, data):
    path = os.path.join(WORK, name)
    with open(path, 'wb') as f:
        f.write(data)
    return path


class SmtpServer:
    def __init__(self):
        store = os.path.join(WORK, 'mails')
        os.mkdir(store)
        self.store = store
        self.p = subprocess.Popen(['/usr/bin/python3', os.path.join(TESTS, 'support/smtp_test_server.py'),
                                   'serve', '--store', store], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        self.port = json.loads(self.p.stdout.readline())['port']

    def command(self, **cmd):
        self.p.stdin.write(json.dumps(cmd) + '\n')
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def main():
    home = os.path.join(WORK, 'home')
    os.makedirs(home)
    config = os.path.join(WORK, 'config')
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=os.path.join(home, 'data'),
               XDG_STATE_HOME=os.path.join(home, 'state'), QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1',
               QT_ACCESSIBILITY='1', LANG='ja_JP.UTF-8')
    env.pop('QT_QPA_PLATFORM', None)
    # The desktop's address book (a Thunderbird profile) and an ODBC data source over SQLite.
    subprocess.run(['/usr/bin/python3', os.path.join(TESTS, 'data/make_abook.py'), home], check=True)
    odbc = os.path.join(WORK, 'odbc')
    os.mkdir(odbc)
    database = os.path.join(odbc, 'customers.db')
    db = sqlite3.connect(database)
    db.executescript("CREATE TABLE 顧客 (mail TEXT, name TEXT); "
                     "INSERT INTO 顧客 VALUES ('kimura@example.jp', '木村'), ('mori@example.jp', '森');")
    db.commit()
    db.close()
    driver = glob.glob('/usr/lib/*/odbc/libsqlite3odbc.so')[0]
    with open(os.path.join(odbc, 'odbcinst.ini'), 'w') as f:
        f.write('[SQLite3]\nDriver=%s\n' % driver)
    with open(os.path.join(odbc, 'odbc.ini'), 'w') as f:
        f.write('[顧客台帳]\nDriver=SQLite3\nDatabase=%s\n' % database)
    env.update(ODBCSYSINI=odbc, ODBCINI=os.path.join(odbc, 'user.ini'))
    smtp = SmtpServer()
    smtp.command(cmd='rule', stage='RCPT', action='reply', match='sato@',
                 reply='550 5.1.1 <sato@example.com>: Recipient address rejected: User unknown')
    recipients = write('顧客 名簿.csv', cp932(
        'メールアドレス,氏名,地域\r\n'
        'yamada@example.jp,山田 太郎,東京\r\n'
        'suzuki@example.co.jp,鈴木 花子,大阪\r\n'
        'sato@example.com,佐藤 一郎,名古屋\r\n'
        'takahashi.example.jp,高橋 次郎,福岡\r\n'
        'ito@example.net,伊藤 三郎,札幌\r\n'))
    body = write('body.txt', cp932('<%氏名%>様\r\n\r\n<%地域%>支店からのご案内です。\r\n'))

    step('start with a recipient file on the command line')
    velmora = subprocess.Popen([VELMORA, recipients], env=env)
    # Seldom, on a loaded machine, the first X connection of a fresh Xvfb is refused; the program
    # then ends at once without a window, and a second start is the operator's own remedy too.
    wait_for('Velmora', lambda: app() is not None or velmora.poll() is not None, 40)
    if velmora.poll() is not None:
        print('Velmora ended at start (%d); starting it again' % velmora.returncode, flush=True)
        velmora = subprocess.Popen([VELMORA, recipients], env=env)
    STARTED.append(velmora)
    try:
        run(smtp, velmora, recipients, body, config, database)
        crash_and_continue(smtp, env)
    finally:
        for p in STARTED:
            if p.poll() is None:
                p.kill()
        smtp.stop()
    # A failure keeps the folder, with its screenshot; a pass leaves nothing behind.
    shutil.rmtree(WORK, ignore_errors=True)
    print('acceptance: every step passed', flush=True)


def run(smtp, velmora, recipients, body, config, database):
    # The file is read before the main window is first shown: its question comes first.
    wait_for('Velmora', app, 40)
    answer('読込エラー', '読込エラーの行があります。表示しますか？', 'はい(Y)', timeout=40)
    suspects = viewer('読込エラー')
    if '4行目の [takahashi.example.jp] はメールアドレスでない可能性があります。' not in suspects:
        fail('suspect list: ' + suspects)
    expect_status('読込完了：5件中、正常4件、エラー1件。')
    w = main_window()
    addresses = find(w, 'combo box')
    if addresses.name != 'yamada@example.jp':
        fail('first address shown: ' + addresses.name)

    step('body from a file, subject, merge preview')
    button(w, '本文読込...')
    choose_file('開く', body, '開く(O)')
    expect_status('本文を読み込みました')
    set_text(field(w, '件名'), '<%氏名%>様へのご案内')
    button(w, '差込の確認...')
    preview = viewer('1件目の差込みを表示中')
    if preview.replace('\r\n', '\n') != '山田 太郎様\n\n東京支店からのご案内です。\n':
        fail('preview: %r' % preview)

    step('send options refuse an interval out of range')
    menu('r', 'o')
    options = window('送信ｵﾌﾟｼｮﾝ', 'dialog')
    interval = field(options, '送信インターバル（秒）')
    set_text(interval, '61')
    button(options, 'OK')
    answer('Velmora', '0～60までの数値（半角）を入力してください', 'OK')
    wait_for('the interval box reset to 0', lambda: text_of(interval) == '0')
    set_text(field(options, '送信タイマー（送信開始時間）'), '1')
    button(options, 'OK')
    gone(options)

    step('send run with a refused address and a suspect one')
    set_text(field(w, 'メールサーバ名'), '127.0.0.1:%d' % smtp.port)
    set_text(field(w, 'メール送信者名'), 'ベルモラ商事 <info@example.jp>')
    button(w, '送信')
    # The check before sending finds the address the mail library refuses; the run goes ahead.
    check = answer('送信前の確認', None, 'いいえ(N)')
    if not check.startswith('送信前の確認で問題が 1 件見つかりました'):
        fail('check question: ' + check)
    answer('送信エラー', '送信エラーの行があります。表示しますか？', 'はい(Y)', timeout=60)
    expect_status('送信完了：5件中、正常3件、エラー2件。')
    errors = viewer('送信エラー')
    if not ('3行目の [sato@example.com]' in errors and '550 5.1.1' in errors and
            '4行目の [takahashi.example.jp]' in errors):
        fail('error list: ' + errors)
    if smtp.command(cmd='stats')['messages'] != 3:
        fail('the server did not receive exactly three mails')

    step('recipient list coloured by outcome, merge check of a row, export of the failed rows')
    button(w, '宛先の一覧...')
    grid_window = window('読み込んだ宛先の確認', 'dialog')
    grid = find(grid_window, 'table').queryTable()
    statuses = [grid.getAccessibleAt(r, 0).name for r in range(grid.nRows)]
    if statuses != ['送信OK', '送信OK', '送信NG', '送信NG', '送信OK']:
        fail('grid statuses: %r' % statuses)
    button(grid_window, '差込の確認...')
    viewer('5件目の差込みを表示中')
    exported = os.path.join(os.path.dirname(recipients), '再送.csv')
    button(grid_window, '正常に送信できなかった宛先のCSV出力')
    choose_file('名前を付けて保存', exported, '保存(S)')
    answer('Velmora', '2件を書き込みました', 'OK')
    with open(exported, 'rb') as f:
        if f.read().decode('cp932') != ('メールアドレス,氏名,地域\r\nsato@example.com,佐藤 一郎,名古屋\r\n'
                                         'takahashi.example.jp,高橋 次郎,福岡\r\n'):
            fail('exported file')
    button(grid_window, '戻る')
    gone(grid_window)

    step('the exported file loads again for a second attempt')
    button(w, '宛先読込...')
    d = window('開く', 'dialog')
    filters = find(d, 'combo box', where=lambda o: o.name.startswith('EXCEL'))
    if filters.name != 'EXCEL ファイル (*.xls)':
        fail('first filter: ' + filters.name)
    set_text(field(d, 'ファイル名(N):'), exported)
    button(d, '開く(O)')
    gone(d)
    answer('読込エラー', '読込エラーの行があります。表示しますか？', 'いいえ(N)')
    expect_status('読込完了：2件中、正常1件、エラー1件。')

    step('a workbook')
    button(w, '宛先読込...')
    choose_file('開く', os.path.join(TESTS, 'data/recipients.xls'), '開く(O)')
    answer('読込エラー', '読込エラーの行があります。表示しますか？', 'いいえ(N)')
    expect_status('読込完了：3件中、正常2件、エラー1件。')

    step('a workbook of today (.xlsx)')
    xlsx = os.path.join(WORK, 'xlsx')
    subprocess.run(['/usr/bin/python3', os.path.join(TESTS, 'data/make_workbooks.py'), xlsx, 'recipients.xlsx'],
                   check=True)
    button(w, '宛先読込...')
    choose_file('開く', os.path.join(xlsx, 'recipients.xlsx'), '開く(O)')
    wait_for('the workbook', lambda: status().startswith('読込完了：') or
             any(x.getRoleName() == 'alert' and showing(x) for x in windows()))
    for x in windows():
        if x.getRoleName() == 'alert' and x.name == '読込エラー' and showing(x):
            answer('読込エラー', None, 'いいえ(N)')
    wait_for('the workbook', lambda: status().startswith('読込完了：5件中'))

    step('the check before sending lists what would go wrong')
    menu('r', 'k')
    report = viewer('送信前の確認')
    if '氏名' not in report and 'タグ' not in report:
        fail('check report: ' + report)

    step('the desktop address book')
    menu('f', 'o')
    expect_status('読込完了：5件中、正常5件、エラー0件。')

    step('an ODBC data source and a query')
    menu('f', 'd')
    dialog = window('ODBCｵﾌﾟｼｮﾝ', 'dialog')
    sources = find(dialog, 'combo box')
    # The list of a closed combo box is not showing: it is the combo box's child all the same.
    names = [sources.getChildAtIndex(i) for i in range(sources.childCount)
             if sources.getChildAtIndex(i).getRoleName() == 'list'][0]
    choices = [names.getChildAtIndex(i).name for i in range(names.childCount)]
    if choices[:1] != ['(なし)'] or '顧客台帳' not in choices:
        fail('data sources: %r' % choices)
    press_keys('^ODBC', *['Down'] * choices.index('顧客台帳'))
    wait_for('the data source chosen', lambda: sources.name == '顧客台帳')
    set_text(field(dialog, 'テーブル名または問い合せに使うSQL文'), 'SELECT mail, name FROM 顧客 ORDER BY mail')
    button(dialog, 'OK')
    gone(dialog)
    expect_status('読込完了：2件中、正常2件、エラー0件。')

    step('a statement that would change the source is refused before it runs')
    menu('f', 'd')
    dialog = window('ODBCｵﾌﾟｼｮﾝ', 'dialog')
    find(dialog, 'label', 'データソースは読み取るだけで、変更しません。指定できるのはテーブル名か問い合せ文（SELECT）だけです。')
    press_keys('^ODBC', *['Down'] * choices.index('顧客台帳'))
    wait_for('the data source chosen', lambda: find(dialog, 'combo box').name == '顧客台帳')
    set_text(field(dialog, 'テーブル名または問い合せに使うSQL文'), 'DELETE FROM 顧客')
    button(dialog, 'OK')
    gone(dialog)
    refusal = answer(None, None, 'OK')
    if 'DELETE FROM 顧客' not in refusal:
        fail('refusal: ' + refusal)
    expect_status('')
    with sqlite3.connect(database) as db:
        if db.execute('SELECT count(*) FROM 顧客').fetchone()[0] != 2:
            fail('the table was changed')

    step('timer start and stop')
    menu('r', 't')
    answer('送信前の確認', None, 'いいえ(N)')
    wait_for('the scheduled time', lambda: status().startswith('開始予定時刻：'))
    stop = find(w, 'push button', '送信タイマーを停止する')
    if find(w, 'push button', '送信').getState().contains(pyatspi.STATE_ENABLED):
        fail('the send button stays enabled during the timer wait')
    press(stop)
    expect_status('送信タイマーを停止しました')

    step('a close request during a run stops it instead of closing')
    menu('f', 'o')
    expect_status('読込完了：5件中、正常5件、エラー0件。')
    menu('r', 'o')
    options = window('送信ｵﾌﾟｼｮﾝ', 'dialog')
    set_text(field(options, '送信インターバル（秒）'), '3')
    button(options, 'OK')
    gone(options)
    # The server holds the first mail's recipient unanswered: the run cannot end before the close
    # request, however slowly this machine gets there.
    smtp.command(cmd='reset')
    smtp.command(cmd='rule', stage='RCPT', action='stall')
    button(w, '送信')
    # The book has no 氏名 or 地域 column: the check names the tags; the run goes ahead anyway.
    told = answer('送信前の確認', None, 'いいえ(N)')
    if not told.startswith('送信前の確認で問題が'):
        fail('check question: ' + told)
    wait_for('the stop button', lambda: find(w, 'push button', '送信を中止する', timeout=1))
    wait_for('the first mail held', lambda: smtp.command(cmd='stats')['stalled'] == 1, 60)
    if find(w, 'push button', '終了').getState().contains(pyatspi.STATE_ENABLED):
        fail('the exit button stays enabled during a run')
    close_box('Velmora( - .*)?')
    # The held session ends (none of that mail went out): the stop question comes at once.
    smtp.command(cmd='close_all')
    answer('送信中止', None, 'はい(Y)', timeout=60)
    wait_for('the stopped run', lambda: status().startswith('送信を中止しました。'))

    step('version window and help')
    menu('h', 'a')
    about = window('Velmoraのﾊﾞｰｼﾞｮﾝ情報', 'dialog')
    find(about, 'label', 'ﾊﾞｰｼﾞｮﾝ 1.7.0')
    button(about, 'OK')
    gone(about)
    menu('h', 'c')
    help_window = window('Velmora ヘルプ', prefix=True)
    close_box('Velmora .*')
    gone(help_window)

    step('exit saves the settings for the owner only, without the password')
    set_text(field(w, 'メールサーバ名'), 'smtps://taro:himitsu@mail.example.jp:465')
    button(w, '終了')
    answer('Velmoraの終了', '本当にこのプログラムを終了して良いですか', 'OK')
    if velmora.wait(timeout=20) != 0:
        fail('exit code %d' % velmora.returncode)
    ini = os.path.join(config, 'raroZori.ini')
    mode = stat.S_IMODE(os.stat(ini).st_mode)
    if mode & 0o077:
        fail('settings file mode %o' % mode)
    with open(ini, encoding='utf-8') as f:
        saved = f.read()
        if 'svName=smtps://taro@mail.example.jp:465' not in saved or 'himitsu' in saved:
            fail('server saved as: ' + saved)


def start(env, *args):
    velmora = subprocess.Popen([VELMORA] + list(args), env=env)
    STARTED.append(velmora)
    wait_for('Velmora', lambda: app() is not None or velmora.poll() is not None, 40)
    if velmora.poll() is not None:
        print('Velmora ended at start (%d); starting it again' % velmora.returncode, flush=True)
        velmora = subprocess.Popen([VELMORA] + list(args), env=env)
        STARTED.append(velmora)
        wait_for('Velmora', app, 40)
    return velmora


def crash_and_continue(smtp, env):
    step('a run cut off by a kill is continued at the next start, nobody mailed twice')
    smtp.command(cmd='reset')
    customers = write('会員.csv', cp932('メールアドレス,氏名\r\n' +
                                       ''.join('m%d@example.jp,会員%d\r\n' % (k, k) for k in range(1, 5))))
    velmora = start(env, customers)
    # The run stopped earlier in this session is offered first: the operator throws it away.
    answer('送信の再開', None, 'いいえ(N)')
    answer('送信の再開', None, 'はい(Y)')
    w = main_window()
    expect_status('読込完了：4件中、正常4件、エラー0件。')
    set_text(field(w, 'メールサーバ名'), '127.0.0.1:%d' % smtp.port)
    set_text(field(w, '件名'), '<%氏名%>様へのご案内')
    set_text(find(w, 'text', '本文'), '<%氏名%>様')
    # The third recipient is held unanswered, so the kill comes while the run is certainly there.
    smtp.command(cmd='rule', stage='RCPT', action='stall', match='m3@')
    button(w, '送信')  # the interval of 3 s is kept in the settings
    wait_for('two mails and the third held',
             lambda: smtp.command(cmd='stats')['messages'] == 2 and smtp.command(cmd='stats')['stalled'] == 1,
             60)
    velmora.kill()  # SIGKILL: nothing of the program gets to run
    velmora.wait(timeout=10)

    velmora = start(env)
    offer = answer('送信の再開', None, 'はい(Y)')
    if '送信済み：2件' not in offer or 'まだ送信していない宛先：2件' not in offer:
        fail('offer: ' + offer)
    wait_for('the rest of the run', lambda: status().startswith('送信完了：'), 60)
    expect_status('送信完了：2件中、正常2件、エラー0件。')
    stats = smtp.command(cmd='stats')
    received = sorted(json.load(open(os.path.join(smtp.store, '%04d.json' % n)))['rcpt_tos'][0]
                      for n in range(1, stats['messages'] + 1))
    if received != ['m%d@example.jp' % k for k in range(1, 5)]:
        fail('received: %r' % received)
    button(main_window(), '終了')
    answer('Velmoraの終了', '本当にこのプログラムを終了して良いですか', 'OK')
    velmora.wait(timeout=20)


if __name__ == '__main__':
    main()
