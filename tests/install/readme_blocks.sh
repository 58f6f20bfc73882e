#!/usr/bin/env bash
# The README's marked shell blocks, run as a person pastes them:
#
#   readme_blocks.sh README CPACK RELEASE_TREE NPM_CACHE
#
# A block is marked by the comment line just before its ```sh fence:
#   <!-- readme-test: KIND[, prints TEXT] -->
# KIND "serve": runs in the background until the end, and the next block
# starts once its service logs that it listens; "run": runs to its end; "npm":
# as "run", where the npm registry answers (else it is skipped, saying so).
# With ", prints TEXT", the block's output must hold TEXT. The blocks run in
# one shell (set -euo pipefail), in order, as a user who is not root (nobody,
# when this runs as root), with a fresh HOME, with PATH and every absolute
# path of a file that the Debian packages install taken from those packages
# unpacked (cpack in RELEASE_TREE, dpkg-deb -x), and a free port for the
# service's 26316: in PORT, which the user's shell would not set, and in the
# blocks' text. npm keeps its downloads in NPM_CACHE.
set -uo pipefail
readme=$(realpath "$1") cpack=$2 tree=$3 npm_cache=$4

skip() {
  echo "SKIPPED: $*"
  exit 77
}
for tool in dpkg-deb curl setpriv; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# Not under /tmp, where the README keeps no token.
scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/nv-readme.XXXXXX")
group=
cleanup() {
  [[ -n $group ]] && kill -TERM -- "-$group" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  [[ -f $scratch/out ]] && { echo "---- output"; cat "$scratch/out"; }
  for out in "$scratch"/*.out; do [[ -f $out ]] && { echo "---- $(basename "$out")"; cat "$out"; }; done
  [[ -f $scratch/serve.log ]] && { echo "---- serve block"; cat "$scratch/serve.log"; }
  exit 1
}

"$cpack" --config "$tree/CPackConfig.cmake" -G DEB -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack could not make the Debian packages"; }
root=$scratch/root
files=()
for deb in "$scratch"/packages/*.deb; do
  dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x $deb"
  while read -r path; do files+=("${path#.}"); done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}')
done
[[ ${#files[@]} -gt 0 ]] || fail "the packages hold no files"

# The blocks, as KIND<TAB>TEXT-TO-PRINT lines and one file each.
mkdir "$scratch/blocks"
awk -v dir="$scratch/blocks" '
  match($0, /^<!-- readme-test: [a-z]+(, prints .*)? -->$/) {
    mark = substr($0, 19, length($0) - 22); marked = 1; next
  }
  marked && /^```sh$/ { n++; file = sprintf("%s/%02d", dir, n); print mark >(file ".mark"); inside = 1; marked = 0; next }
  { marked = 0 }
  inside && /^```$/ { inside = 0; close(file); next }
  inside { print >file }
' "$readme"
blocks=("$scratch"/blocks/*.mark)
[[ -e ${blocks[0]} ]] || fail "README.md marks no block"

npm_answers=
command -v npm >/dev/null && npm ping >/dev/null 2>&1 && npm_answers=1

# One attempt on a free port: a port taken between the choice and the bind
# (the service then stops with "address already in use") costs another.
attempt() {
  port=$((20000 + RANDOM % 40000))
  rm -rf "$scratch"/*.out "$scratch/serve.log" "$scratch/home"
  # The script the user's shell runs.
  script=$scratch/script.sh
  {
    echo 'set -euo pipefail'
    echo 'cd ~'
    for mark_file in "${blocks[@]}"; do
      mark=$(<"$mark_file") kind=${mark%%,*} prints=
      [[ $mark == *", prints "* ]] && prints=${mark#*, prints }
      text=$(<"${mark_file%.mark}")
      for file in "${files[@]}"; do text=${text//"$file"/"$root$file"}; done
      text=${text//26316/$port}
      name=$(basename "${mark_file%.mark}")
      case $kind in
        serve)
          printf '{\n%s\n} >%q 2>&1 &\n' "$text" "$scratch/serve.log"
          printf 'for nv_try in $(seq 300); do [[ $(curl -s -o /dev/null -w "%%{http_code}" http://127.0.0.1:%s/health) == 200 ]] && break; ' "$port"
          printf '[[ $nv_try -lt 300 ]] && kill -0 $! 2>/dev/null || { echo "block %s did not serve"; exit 1; }; ' "$name"
          printf 'sleep 0.1; done\n'
          ;;
        run | npm)
          if [[ $kind == npm && -z $npm_answers ]]; then
            echo "SKIPPED block $name: the npm registry does not answer" >&2
            continue
          fi
          printf 'echo "== block %s"\n' "$name"
          printf '%s\n' "$text" >"$scratch/$name.sh"
          # Sourced as it stands, so that set -e holds inside: a failing line
          # ends the whole run (the runner then shows the block's output).
          printf 'source %q >%q 2>&1\n' "$scratch/$name.sh" "$scratch/$name.out"
          printf 'cat %q\n' "$scratch/$name.out"
          [[ -n $prints ]] && printf 'grep -qF -- %q %q || { echo "block %s did not print %s"; exit 1; }\n' \
            "$prints" "$scratch/$name.out" "$name" "${prints//\"/}"
          ;;
        *) fail "block $name: unknown kind $kind" ;;
      esac
    done
  } >"$script"

  mkdir -p "$scratch/home" "$npm_cache"
  user=()
  if [[ $(id -u) -eq 0 ]]; then
    chown -R nobody: "$scratch" "$npm_cache"
    user=(setpriv --reuid=nobody --regid="$(id -gn nobody)" --clear-groups)
    # A checkout inside a folder that only root may enter (mktemp's, say)
    # hides the kept cache from that user, who then downloads afresh.
    if ! "${user[@]}" test -w "$npm_cache"; then
      npm_cache=$scratch/npm-cache
      mkdir "$npm_cache" && chown nobody: "$npm_cache"
    fi
  fi
  chmod 755 "$scratch"
  # The user's environment: a fresh one, but for where the machine keeps the
  # certificates that its connections (npm's among them) trust.
  trusted=()
  for name in NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR; do
    [[ -n ${!name:-} ]] && trusted+=("$name=${!name}")
  done
  env -i HOME="$scratch/home" PORT="$port" PATH="$root/usr/bin:/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 \
    "${trusted[@]}" \
    npm_config_cache="$npm_cache" npm_config_update_notifier=false \
    "${user[@]}" setsid bash "$script" >"$scratch/out" 2>&1 &
  group=$!
  wait "$group"
  status=$?
  kill -TERM -- "-$group" 2>/dev/null
  group=
  return "$status"
}

for _ in 1 2 3 4 5; do
  attempt && break
  grep -qs "address already in use" "$scratch/serve.log" || fail "the blocks failed (exit $status)"
done
[[ $status -eq 0 ]] || fail "no free port in five tries"
cat "$scratch/out"
echo "passed: ${#blocks[@]} README blocks"
