<?php
// 10 MiB in 160 pieces of 64 KiB, each piece flushed to the client at once.
$piece = str_repeat('0123456789abcdef', 4096);
for ($i = 0; $i < 160; $i++) {
    echo $piece;
    flush();
}
