<?php
header('Content-Type: text/plain; charset=utf-8');
header('X-Custom: from-php');
header('Cache-Control: no-store');
echo "headers set\n";
