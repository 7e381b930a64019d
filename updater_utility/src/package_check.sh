# Interim: the package check arrives with the signed-package work. Fails closed.
echo "package check not available" >&2
exit 1
