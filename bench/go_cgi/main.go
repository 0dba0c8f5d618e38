// What an application author might write in Go instead: a net/http/cgi
// program that answers with a page read from the file named by its only
// argument, with the given content type. A yardstick for bench/startup.sh.
package main

import (
	"net/http"
	"net/http/cgi"
	"os"
)

func main() {
	page, err := os.ReadFile(os.Args[1])
	if err != nil {
		os.Exit(1)
	}
	contentType := "text/html; charset=utf-8"
	if len(os.Args) > 2 {
		contentType = os.Args[2]
	}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", contentType)
		w.Header().Set("Cache-Control", "no-store")
		w.Write(page)
	})
	if err := cgi.Serve(handler); err != nil {
		os.Exit(1)
	}
}
