#!/bin/sh
# A runtime host for the reader benchmark: answers the readiness request, then, at the next
# command, hands its standard output to `cat` of the prepared frames and ends with them.
read -r line
id=$(printf '%s' "$line" | sed 's/.*"id":"\([^"]*\)".*/\1/')
printf '{"data":{"sessionId":"bench"},"id":"%s","success":true,"type":"response"}\n' "$id"
read -r line
exec cat frames.jsonl
