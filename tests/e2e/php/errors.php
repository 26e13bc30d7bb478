<?php
// Leaves two lines in PHP's error log: one of its own and a warning.
error_log('note ' . ($_GET['n'] ?? ''));
echo $never_set;
echo 'ok';
