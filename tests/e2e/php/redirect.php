<?php
header('Location: /query.php?from=redirect');
