# Every target runs in the project's Python 3.14 environment (tools/py314),
# which it sets up on first use.
PY314 := tools/py314

.PHONY: demo test install clean
demo:
	$(PY314) tools/dev demo

test:
	$(PY314) tools/dev test

install:
	$(PY314) tools/dev install

clean:
	rm -rf build
