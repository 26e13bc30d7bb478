<?php
header('Content-Type: application/json');
echo json_encode(['method' => $_SERVER['REQUEST_METHOD'], 'get' => $_GET,
                  'script' => $_SERVER['SCRIPT_NAME']]);
