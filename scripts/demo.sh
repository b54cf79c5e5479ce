#!/usr/bin/env bash
set -euo pipefail
echo "The agent is built (build/release). Running it on the dev stack arrives with the dev stack and headless host."
