// Prototypes of the LAPACK routines Velno calls.
//
// Reads / writes: only the arrays passed; no state of Velno.
#pragma once

extern "C" {
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
// The matrix argument is the factor dpotrf_ left behind, while anorm is the 1-norm of the matrix
// before factorisation, so it must be taken before dpotrf_ overwrites the input.
void dpocon_(const char* uplo, const int* n, const double* a, const int* lda, const double* anorm,
             double* rcond, double* work, int* iwork, int* info);
// ldab must be at least 2*kl + ku + 1, since pivoting fills kl extra rows.
void dgbsv_(const int* n, const int* kl, const int* ku, const int* nrhs, double* ab, const int* ldab,
            int* ipiv, double* b, const int* ldb, int* info);
}
