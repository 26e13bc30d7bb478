<?php
// Sets the password of the administration panel.
//
// Usage: php reset_pwd.php <path of login.txt>
// Standard input holds the password and its repetition, one per line (never on the command
// line, where every local user could read them). The SHA-512 crypt hash of the password is
// written to login.txt (mode 0600, through a temporary file and a rename).
//
// Exit codes: 0 written, 1 wrong usage, 2 passwords missing or not equal, 3 password too short,
// 4 the file could not be written.

if (PHP_SAPI !== 'cli' || $argc !== 2) {
    fwrite(STDERR, "Usage: php reset_pwd.php <path of login.txt>\n");
    exit(1);
}
$target = $argv[1];

$first = fgets(STDIN);
$second = fgets(STDIN);
if ($first === false || $second === false) {
    fwrite(STDERR, "Two passwords are expected on standard input.\n");
    exit(2);
}
$first = rtrim($first, "\r\n");
$second = rtrim($second, "\r\n");
if (!hash_equals($first, $second)) {
    fwrite(STDERR, "Passwords not equal.\n");
    exit(2);
}
if (strlen($first) < 5) {
    fwrite(STDERR, "Password need min. 5 characters.\n");
    exit(3);
}

$alphabet = './0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
$salt = '';
for ($i = 0; $i < 16; $i++) {
    $salt .= $alphabet[random_int(0, 63)];
}
$hash = crypt($first, '$6$' . $salt . '$');
if (!is_string($hash) || strncmp($hash, '$6$', 3) !== 0) {
    fwrite(STDERR, "Cannot compute the password hash.\n");
    exit(4);
}

$temporary = $target . '.tmp' . getmypid();
$old = umask(0077);
$written = file_put_contents($temporary, $hash . "\r\n");
umask($old);
if ($written === false || !chmod($temporary, 0600) || !rename($temporary, $target)) {
    @unlink($temporary);
    fwrite(STDERR, "Cannot write " . $target . "\n");
    exit(4);
}
exit(0);
