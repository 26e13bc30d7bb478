<?php
header('Content-Type: application/json');
$file = $_FILES['upload'] ?? null;
echo json_encode($file === null ? ['error' => 'no file'] : [
    'name' => $file['name'],
    'size' => $file['size'],
    'error' => $file['error'],
    'md5' => $file['error'] === UPLOAD_ERR_OK ? md5_file($file['tmp_name']) : '',
]);
