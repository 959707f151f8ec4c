#!/bin/sh
# placeholder suite
mtdtool info
mtdtool unlock 0
echo "SYSTEST-SUMMARY 0 passed, 0 failed"
