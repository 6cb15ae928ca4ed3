// A token issuer for registries of distribution's token authentication, for
// the tests: it hands out ES256 JSON Web Tokens, each carrying the leaf
// certificate that signed it (x5c), granting pull and push on the scopes
// asked for to the one user it knows, and refusing anyone else.
//
//	token-issuer -addr 127.0.0.1:PORT -cert C -key K -signing-cert SC -signing-key SK
//	             -user U -password-file F -service S -issuer I -ttl 30s [-log FILE]
//
// Serves GET /token (Basic credentials; anonymous gets no token) and POST
// /token (grant_type=password or refresh_token, the refresh token being the
// one this issuer hands out with offline_token=true) over HTTPS with C/K.
// Standard library only.
package main

import (
	"crypto/ecdsa"
	"crypto/rand"
	"crypto/sha256"
	"crypto/subtle"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"log"
	"math/big"
	"net/http"
	"os"
	"strings"
	"sync/atomic"
	"time"
)

var (
	signer     *ecdsa.PrivateKey
	signerCert []byte
	user       string
	password   string
	refresh    string
	service    string
	issuer     string
	ttl        time.Duration
	issued     atomic.Int64
	refusals   = flag.Int("refuse-after", 0, "refuse every request after this many tokens (0: never)")
)

func b64(data []byte) string { return base64.RawURLEncoding.EncodeToString(data) }

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "token-issuer: "+format+"\n", args...)
	os.Exit(1)
}

func readPem(path, kind string) []byte {
	data, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	block, _ := pem.Decode(data)
	if block == nil || !strings.Contains(block.Type, kind) {
		fail("%s holds no %s", path, kind)
	}
	return block.Bytes
}

type access struct {
	Type    string   `json:"type"`
	Name    string   `json:"name"`
	Actions []string `json:"actions"`
}

// grants reads "repository:NAME:ACTIONS" scopes; the user may pull and push
// anything, so every asked action of those two is granted.
func grants(scopes []string) []access {
	out := []access{}
	for _, joined := range scopes {
		for _, scope := range strings.Fields(joined) {
			parts := strings.Split(scope, ":")
			if len(parts) < 3 || parts[0] != "repository" {
				continue
			}
			name := strings.Join(parts[1:len(parts)-1], ":")
			granted := []string{}
			for _, action := range strings.Split(parts[len(parts)-1], ",") {
				if action == "pull" || action == "push" {
					granted = append(granted, action)
				}
			}
			out = append(out, access{"repository", name, granted})
		}
	}
	return out
}

func token(subject string, scopes []string) (string, error) {
	header, _ := json.Marshal(map[string]any{"typ": "JWT", "alg": "ES256",
		"x5c": []string{base64.StdEncoding.EncodeToString(signerCert)}})
	now := time.Now()
	id := make([]byte, 12)
	_, _ = rand.Read(id)
	claims, _ := json.Marshal(map[string]any{"iss": issuer, "sub": subject, "aud": service,
		"exp": now.Add(ttl).Unix(), "nbf": now.Add(-time.Second).Unix(), "iat": now.Unix(),
		"jti": b64(id), "access": grants(scopes)})
	input := b64(header) + "." + b64(claims)
	digest := sha256.Sum256([]byte(input))
	r, s, err := ecdsa.Sign(rand.Reader, signer, digest[:])
	if err != nil {
		return "", err
	}
	sig := make([]byte, 64)
	r.FillBytes(sig[:32])
	s.FillBytes(sig[32:])
	return input + "." + b64(sig), nil
}

func equal(a, b string) bool { return subtle.ConstantTimeCompare([]byte(a), []byte(b)) == 1 }

func serve(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/token" {
		http.NotFound(w, r)
		return
	}
	if *refusals > 0 && issued.Load() >= int64(*refusals) {
		http.Error(w, `{"errors":[{"code":"DENIED","message":"no more tokens"}]}`, http.StatusForbidden)
		return
	}
	var scopes []string
	known := false
	offline := false
	switch r.Method {
	case http.MethodGet:
		u, p, ok := r.BasicAuth()
		known = ok && equal(u, user) && equal(p, password)
		scopes = r.URL.Query()["scope"]
		offline = r.URL.Query().Get("offline_token") == "true"
	case http.MethodPost:
		if err := r.ParseForm(); err != nil {
			http.Error(w, "bad form", http.StatusBadRequest)
			return
		}
		switch r.PostForm.Get("grant_type") {
		case "password":
			known = equal(r.PostForm.Get("username"), user) && equal(r.PostForm.Get("password"), password)
		case "refresh_token":
			known = equal(r.PostForm.Get("refresh_token"), refresh)
		}
		scopes = r.PostForm["scope"]
	default:
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	if !known {
		w.Header().Set("WWW-Authenticate", `Basic realm="token-issuer"`)
		http.Error(w, `{"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]}`,
			http.StatusUnauthorized)
		return
	}
	t, err := token(user, scopes)
	if err != nil {
		http.Error(w, "signing failed", http.StatusInternalServerError)
		return
	}
	issued.Add(1)
	answer := map[string]any{"token": t, "access_token": t, "expires_in": int(ttl.Seconds()),
		"issued_at": time.Now().UTC().Format(time.RFC3339)}
	if offline || r.Method == http.MethodPost {
		answer["refresh_token"] = refresh
	}
	w.Header().Set("Content-Type", "application/json")
	_ = json.NewEncoder(w).Encode(answer)
	log.Printf("token %d for %q, scopes %q", issued.Load(), r.Method, scopes)
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	cert := flag.String("cert", "", "TLS certificate (PEM)")
	key := flag.String("key", "", "TLS key (PEM)")
	signingCert := flag.String("signing-cert", "", "certificate of the signing key (PEM)")
	signingKey := flag.String("signing-key", "", "EC P-256 signing key (PEM)")
	flag.StringVar(&user, "user", "", "the one user")
	passwordFile := flag.String("password-file", "", "file holding the user's password")
	flag.StringVar(&service, "service", "", "the registry's service name (aud)")
	flag.StringVar(&issuer, "issuer", "", "the issuer name (iss)")
	flag.DurationVar(&ttl, "ttl", 30*time.Second, "token lifetime")
	logFile := flag.String("log", "", "log file")
	flag.Parse()
	if *logFile != "" {
		f, err := os.OpenFile(*logFile, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
		if err != nil {
			fail("%v", err)
		}
		log.SetOutput(f)
	}
	data, err := os.ReadFile(*passwordFile)
	if err != nil {
		fail("%v", err)
	}
	password = strings.TrimRight(string(data), "\n")
	der := readPem(*signingKey, "PRIVATE KEY")
	var parsed *ecdsa.PrivateKey
	if k, err := x509.ParsePKCS8PrivateKey(der); err == nil {
		ec, ok := k.(*ecdsa.PrivateKey)
		if !ok {
			fail("the signing key is not an EC key")
		}
		parsed = ec
	} else if parsed, err = x509.ParseECPrivateKey(der); err != nil {
		fail("signing key: %v", err)
	}
	signer = parsed
	signerCert = readPem(*signingCert, "CERTIFICATE")
	n, _ := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 128))
	refresh = b64(n.Bytes())
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		fail("%v", err)
	}
	server := &http.Server{Addr: *addr, Handler: http.HandlerFunc(serve),
		TLSConfig: &tls.Config{Certificates: []tls.Certificate{pair}, MinVersion: tls.VersionTLS12}}
	log.Printf("listening on %s", *addr)
	fmt.Fprintf(os.Stderr, "listening on %s\n", *addr)
	if err := server.ListenAndServeTLS("", ""); err != nil {
		fail("%v", err)
	}
}
