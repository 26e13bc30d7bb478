<?php
set_time_limit(2);
while (true) {
}
